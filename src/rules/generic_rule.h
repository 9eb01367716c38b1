// GenericRule: the method table and the definitions the class body makes from it.
#pragma once
#include <Python.h>
#include "callable/binding.h"

namespace vostrel {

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

// Docstrings of the method table below (kMethodDefs in generic_rule.cpp). The augmentation text is also the
// value of the module's __test__ entry.
inline constexpr char kAugmentFuncDoc[] =
    "Return the functions needed to augment the dataframe so that the rule is covered.\n"
    "\n"
    "        The returned object is a Dict[str, Callable], where keys are the columns where the result of the "
    "function in\n"
    "        the values will be applied.\n"
    "\n"
    "        For example, if get_augment_func returns ``{col_name: func}``, it will be applied as\n"
    "        >>> df[col_name] = df.apply(func, axis=1)\n"
    "\n"
    "        ";

inline constexpr char kFilterDoc[] =
    "Remove rows in a dataframe that are not valid under the rule.\n"
    "\n"
    "        Args:\n"
    "            df (pd.DataFrame): Data to filter.\n"
    "\n"
    "        Returns:\n"
    "            DataFrame with rows removed that are not valid under the rule.\n"
    "        ";

// The parameter lists, indexed by MethodIndex.
extern const ParamList kParamLists[];

}  // namespace vostrel
