// Binding of a call's arguments to a method's parameters, with the exact messages of a failed binding.
#pragma once
#include <Python.h>

namespace vostrel {

constexpr int kMaxParams = 2;

// A method's parameters, as its row of the method table gives them (rules/generic_rule.cpp).
struct ParamList {
    const char *method_name;        // named in messages
    const char *traceback_name;     // "vostrel.common.rules.base.GenericRule.<name>"
    PyObject *const *names[kMaxParams];  // slots of the interned name table
    int count;
    bool collects_keywords;  // **kwargs
    int def_line;
};

// What a binding answers: every failure leaves its exception set, and the caller, which owns the call, reports
// it with the entry at the def line, except a collector that could not be made, which adds no entry.
enum BindResult : int { kBound = 0, kBindFailed = -1, kCollectorNotMade = -2 };

// Binds args/kwnames into values[0..count). On success *collector (when the list collects keywords) is a new
// dictionary owned by the caller, or null when no keyword went to it: the dictionary is made only for a
// keyword to hold.
int bind_arguments_general(const ParamList &params, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                           PyObject **values, PyObject **collector) noexcept;

// The usual call, all parameters by position and no keyword names, is settled inline.
inline int bind_arguments(const ParamList &params, PyObject *const *args, Py_ssize_t nargs,
                          PyObject *kwnames, PyObject **values, PyObject **collector) noexcept {
    if (!kwnames && nargs == params.count) {
        for (int p = 0; p < params.count; ++p) values[p] = args[p];
        if (collector) *collector = nullptr;
        return kBound;
    }
    return bind_arguments_general(params, args, nargs, kwnames, values, collector);
}

// The value of the keyword named `name` (borrowed), or null: with an exception set on failure.
PyObject *find_keyword(PyObject *kwnames, PyObject *const *kwvalues, PyObject *name) noexcept;

// The check of `df_name` of to_pd_str: None or exactly str. -1 with TypeError (no traceback entry) otherwise.
int check_df_name(PyObject *value) noexcept;

}  // namespace vostrel
