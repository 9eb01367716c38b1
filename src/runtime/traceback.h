// Traceback entries for failures inside the module, the code-object cache behind them and the switch that
// adds native positions to them.
#pragma once
#include <Python.h>

namespace vostrel {

// Appends an entry (function name, source line) to the pending exception's traceback. Never fails on its own
// account: if an entry cannot be made, the error of the failed step is what stays pending.
void add_traceback(const char *function_name, int native_line, int source_line,
                   const char *file_name) noexcept;

// Reports a failure of the execute step or of the module body, the class body's method definitions included:
// adds the entry "init vostrel.common.rules.base" at the statement's source line (once the module dictionary
// is known) and answers -1.
int init_failure(int native_line, int source_line) noexcept;

// Whether the exception class `given` matches `cls` (a single class), as PyErr_GivenExceptionMatches answers.
bool exception_matches(PyObject *given, PyObject *cls) noexcept;
// The same for the current thread's pending exception; false when none is pending.
bool pending_exception_matches(PyObject *cls) noexcept;

// The names of the native source files, `paths[number - 1]` for each file number of native positions (see
// native_site.h), ended by a null: static, and set by the extension's init function before anything can fail.
void set_native_source_names(const char *const *paths) noexcept;
// The native source file shown for a native line.
const char *native_source_name(int native_line) noexcept;

}  // namespace vostrel
