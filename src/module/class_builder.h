// The class-creation protocol of a class statement: bases, metaclass, namespace and the metaclass call.
#pragma once
#include <Python.h>

#include "runtime/class_namespace.h"

namespace vostrel {

PyObject *update_bases(PyObject *bases) noexcept;
PyObject *calculate_metaclass(PyObject *bases) noexcept;
PyObject *prepare_namespace(PyObject *metaclass, PyObject *bases, PyObject *name, PyObject *qualname,
                            PyObject *module_name, PyObject *doc) noexcept;

// Fills a prepared namespace with the class body; 0, or -1 with the exception set and its entry added.
using ClassBody = int (*)(PyObject *ns) noexcept;

// Runs a class statement to its class object; failures outside the body are left for the caller to report.
// `*failed_in_body` tells the caller that the body already reported its own failure.
PyObject *build_class(PyObject *declared_bases, PyObject *name, PyObject *qualname, PyObject *module_name,
                      PyObject *doc, ClassBody body, bool *failed_in_body) noexcept;

}  // namespace vostrel
