// The traceback code objects that carry their line from 3.11 (declared in common/compat.h).
#include <Python.h>

#include "runtime/python.h"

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

}  // namespace vostrel
