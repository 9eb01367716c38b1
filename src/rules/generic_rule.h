// GenericRule: the method table, one row per method, and the definitions the class body makes from it.
#pragma once
#include <Python.h>

#include "callable/binding.h"
#include "runtime/state.h"

namespace vostrel {

// Creates the eleven code objects into module state, in table order. 0, or -1 with an exception set.
int create_code_objects() noexcept;
// The class body: defines the eleven methods into the namespace, reporting each failure at its def line.
int define_generic_rule_methods(PyObject *ns) noexcept;
// Keeps the builtins that the module's __builtins__ gives now as those of the methods' frames, on the
// versions where a function keeps the builtins of its definition. 0, or -1 with an exception set.
int remember_definition_builtins() noexcept;

// Method bodies, run with the bound parameters (borrowed from the call) once binding has succeeded. Each
// reports its own failures.
PyObject *is_valid_body(PyObject *self, PyObject *df) noexcept;
PyObject *filter_body(PyObject *self, PyObject *df) noexcept;
PyObject *eq_body(PyObject *self, PyObject *other) noexcept;
PyObject *set_meta_body(PyObject *self, PyObject *df_meta) noexcept;
PyObject *get_augment_func_body() noexcept;

// Adds the traceback entry of a failure inside the body of method `index` and answers null.
PyObject *method_failure(MethodIndex index, int native_line, int source_line) noexcept;

}  // namespace vostrel
