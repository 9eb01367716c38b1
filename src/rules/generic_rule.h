// GenericRule: the method table and the definitions the class body makes from it.
#pragma once
#include <Python.h>
#include "callable/binding.h"

// Creates the eleven code objects into module state, in table order. 0, or -1 with an exception set.
int create_code_objects() noexcept;
// The class body: defines the eleven methods into the namespace, reporting each failure at its def line.
int define_generic_rule_methods(PyObject *ns) noexcept;

// Method bodies, run with the bound parameters (borrowed from the call) once binding has succeeded.
PyObject *is_valid_body(PyObject *self, PyObject *df) noexcept;
PyObject *filter_body(PyObject *self, PyObject *df) noexcept;
PyObject *eq_body(PyObject *self, PyObject *other) noexcept;
PyObject *set_meta_body(PyObject *self, PyObject *df_meta) noexcept;
PyObject *get_augment_func_body() noexcept;

// Adds the traceback entry of a failure inside a method body and answers null.
PyObject *method_failure(const ParamList &params, int native_line, int source_line) noexcept;

// The parameter lists, indexed by MethodIndex.
extern const ParamList kParamLists[];
