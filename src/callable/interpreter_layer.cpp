// The parts of the interpreter interface that later versions provide by another mechanism than 3.7 does:
// the recursion budget of guarded calls, the change count of dictionaries and the traceback code objects
// that carry their line (declared in common/compat.h).
#include "common/compat.h"

#include "callable/method_object.h"

namespace vostrel {

#if PY_VERSION_HEX >= 0x030B0000

#include <opcode.h>

namespace {

// A frame made for an entry never runs; it counts as stopped at its code's first RESUME instruction (as
// if at the end of the code when there is none), and the entry's line is read there. So the code is a
// RESUME and a no-op, and its one line-table entry puts both code units on the code's first line (the
// form without column information, line delta 0).
constexpr char kCode[4] = {static_cast<char>(RESUME), 0, static_cast<char>(NOP), 0};
constexpr char kLineOfFirstLine[2] = {static_cast<char>(0x80 | (13 << 3) | (2 - 1)), 0};

}  // namespace

PyCodeObject *compat::new_traceback_code(PyObject *empty_bytes, PyObject *empty_tuple, PyObject *file,
                                         PyObject *name, int line) noexcept {
    PyObject *code = PyBytes_FromStringAndSize(kCode, sizeof(kCode));
    if (!code) return nullptr;
    PyObject *line_table = PyBytes_FromStringAndSize(kLineOfFirstLine, sizeof(kLineOfFirstLine));
    if (!line_table) {
        Py_DECREF(code);
        return nullptr;
    }
#if PY_VERSION_HEX < 0x030C0000
    PyCodeObject *result = PyCode_New(0, 0, 0, 0, 0, code, empty_tuple, empty_tuple, empty_tuple, empty_tuple,
                                      empty_tuple, file, name, name, line, line_table, empty_bytes);
#else
    PyCodeObject *result = PyUnstable_Code_New(0, 0, 0, 0, 0, code, empty_tuple, empty_tuple, empty_tuple,
                                               empty_tuple, empty_tuple, file, name, name, line, line_table,
                                               empty_bytes);
#endif
    Py_DECREF(code);
    Py_DECREF(line_table);
    return result;
}

#endif

#if PY_VERSION_HEX >= 0x030C0000

bool compat::recursion_overflow(PyThreadState *tstate, const char *where) noexcept {
    // While the interpreter makes the error of an overflow it allows 50 more levels; past those the
    // interpreter itself would abort, a guarded call fails instead.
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

PyObject *compat::counted_method_call(ternaryfunc call, PyObject *callable, PyObject *args,
                                     PyObject *kwargs) noexcept {
    // A fast entry counts itself, however the call reaches it.
    if (reinterpret_cast<NorvathFunction *>(callable)->fast_entry) return call(callable, args, kwargs);
    PyThreadState *tstate = _PyThreadState_UncheckedGet();
    if (enter_call(tstate, " while calling a Python object")) return nullptr;
    PyObject *result = call(callable, args, kwargs);
    leave_call(tstate);
    return result;
}

namespace {

// The dictionaries whose changes are counted, each with the count at its last change. A dictionary is
// watched from the first time its version is asked for; few ever are.
struct WatchedDict {
    PyObject *dict;  // borrowed: the slot is emptied when the dictionary goes
    uint64_t version;
};

constexpr int kWatchedSlots = 4;
WatchedDict g_watched[kWatchedSlots] = {};
int g_watcher_id = -1;
uint64_t g_last_version = 0;  // versions handed out are never 0, the value of a cache never filled

int on_dict_event(PyDict_WatchEvent event, PyObject *dict, PyObject *, PyObject *) {
    for (WatchedDict &slot : g_watched) {
        if (slot.dict != dict) continue;
        slot.version = ++g_last_version;
        if (event == PyDict_EVENT_DEALLOCATED) slot.dict = nullptr;
    }
    return 0;
}

bool watch(PyObject *dict) noexcept {
    if (g_watcher_id < 0) {
        g_watcher_id = PyDict_AddWatcher(on_dict_event);
        if (g_watcher_id < 0) return false;
    }
    for (WatchedDict &slot : g_watched) {
        if (slot.dict) continue;
        if (PyDict_Watch(g_watcher_id, dict) < 0) return false;
        slot.dict = dict;
        slot.version = ++g_last_version;
        return true;
    }
    return false;
}

}  // namespace

uint64_t compat::dict_version(PyObject *dict) noexcept {
    for (const WatchedDict &slot : g_watched)
        if (slot.dict == dict) return slot.version;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    bool watched = watch(dict);
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    if (watched) return dict_version(dict);
    // Not watched: a number never handed out before, so that no cache ever takes it for unchanged.
    return ++g_last_version;
}

#endif

}  // namespace vostrel
