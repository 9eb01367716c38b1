// GenericRule: the method table, one row per method, and the definitions the class body makes from it.
#pragma once
#include <Python.h>

#include "callable/binding.h"
#include "runtime/state.h"

namespace vostrel {

// Indices of the eleven methods, in definition order: the rows of the method table (generic_rule.cpp).
enum MethodIndex {
    kInit,
    kRepr,
    kLen,
    kIsValid,
    kGetChildren,
    kToPdStr,
    kToSqlStr,
    kEq,
    kFilter,
    kGetAugmentFunc,
    kSetMeta,
    kMethodCount
};

// The class docstring.
inline constexpr char kGenericRuleDoc[] = "Base class mixin for generic rules";

// Makes each method's qualified name and code object from its row, in table order, for the class body. 0, or
// -1 with an exception set.
int create_code_objects() noexcept;
// The module's __test__ table, which doctest reads: the docstring of get_augment_func, the one with an example,
// under the key that names the method by its qualified name and def line. A new dict, or null with an
// exception set.
PyObject *make_test_table() noexcept;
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
