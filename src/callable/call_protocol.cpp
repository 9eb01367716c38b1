// The parts of the call protocol that are not inline: the overflow of the Python budget on 3.12 and later,
// the refusal at the native stack's floor, and the per-thread record of the entered level (3.12, 3.13).
#include <Python.h>

#include "callable/call_protocol.h"

namespace vostrel {
namespace call_protocol {

bool refuse_native_stack(const char *where) noexcept {
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    return true;
}

#if PY_VERSION_HEX >= 0x030C0000
bool python_budget_overflow(PyThreadState *tstate, const char *where) noexcept {
    // While the interpreter makes the error of an overflow it allows 50 more levels; past those the
    // interpreter itself would abort, a level is refused instead.
    if (tstate->recursion_headroom && tstate->py_recursion_remaining >= -50) return false;
    ++tstate->py_recursion_remaining;
    if (tstate->recursion_headroom) {
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
        return true;
    }
    tstate->recursion_headroom++;
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    tstate->recursion_headroom--;
    return true;
}
#endif

#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030E0000
bool native_budget_overflow(PyThreadState *tstate, const char *where) noexcept {
    // The units left may still pay for the level; short of them, the interpreter allows 50 more while it
    // makes the error of an overflow, and a level past those is refused.
    if (tstate->c_recursion_remaining >= kNativeUnits) return false;
    if (tstate->recursion_headroom) {
        if (tstate->c_recursion_remaining - kNativeUnits >= -50) return false;
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
        return true;
    }
    tstate->recursion_headroom++;
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    tstate->recursion_headroom--;
    return true;
}
#endif

}  // namespace call_protocol
}  // namespace vostrel
