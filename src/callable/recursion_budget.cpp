// The parts of the recursion budget that are not inline: the refusal at the native stack's floor, the
// overflow of the Python budget on 3.12 and later, and the overflow of the native budget on 3.12 and 3.13.
#include <Python.h>

#include "callable/recursion_budget.h"

namespace vostrel {
namespace recursion_budget {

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

}  // namespace recursion_budget
}  // namespace vostrel
