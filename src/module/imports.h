// The import operations of the module body. They call the import machinery directly, so an override of
// builtins.__import__ is not consulted.
#pragma once
#include <Python.h>

namespace vostrel {

PyObject *import_module(PyObject *name, PyObject *from_list, int level) noexcept;
PyObject *import_from(PyObject *module, PyObject *name) noexcept;
// Reuses a finished entry of sys.modules without calling the import machinery.
PyObject *import_or_reuse_module(PyObject *name) noexcept;

}  // namespace vostrel
