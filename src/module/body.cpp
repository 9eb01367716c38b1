// The module body: the imports, the class statement and __test__, in source order.
#include <Python.h>

#include "module/body.h"

#include <initializer_list>

#include "callable/operations.h"
#include "module/native_files.h"
#include "rules/names.h"
#include "runtime/cached_lookup.h"
#include "runtime/ref.h"
#include "module/class_builder.h"
#include "module/imports.h"
#include "runtime/state.h"
#include "runtime/traceback.h"
#include "rules/generic_rule.h"

namespace vostrel {

namespace {

// Runs the module's top-level statements by binding names into g_state.module_dict through the C
// API. run_module_body calls the helpers in a fixed order and stops at the first -1: define_class
// looks up ABC as a module global, so the import that binds it has to come first. Failures outside
// the class body go through init_failure, which gets a native number and the source line of the
// statement.
constexpr int kNativeFile = native_files::body;

// The lookup of the module global ABC, the class statement's base.
LookupCache g_abc_cache;

// A new list of the given names (borrowed from the name table).
PyObject *make_from_list(std::initializer_list<PyObject *> names) noexcept {
    PyObject *list = PyList_New(static_cast<Py_ssize_t>(names.size()));
    if (!list) return nullptr;
    Py_ssize_t i = 0;
    for (PyObject *name : names) {
        // PyList_SET_ITEM steals a reference, so each borrowed name needs one of its own;
        // otherwise freeing the list would release the name table's reference.
        Py_INCREF(name);
        PyList_SET_ITEM(list, i++, name);
    }
    return list;
}

int bind(PyObject *name, PyObject *value) noexcept { return PyDict_SetItem(g_state.module_dict, name, value); }

// from <module> import <names>, binding each name in turn.
int import_names(PyObject *module_name, std::initializer_list<PyObject *> names, int level, int line) noexcept {
    Ref from_list = Ref::steal(make_from_list(names));
    if (!from_list) return init_failure(NATIVE_LINE_FOR(line), line);
    Ref module = Ref::steal(import_module(module_name, from_list.get(), level));
    if (!module) return init_failure(NATIVE_LINE_FOR(line), line);
    for (PyObject *name : names) {
        Ref value = Ref::steal(import_from(module.get(), name));
        if (!value) return init_failure(NATIVE_LINE_FOR(line), line);
        if (bind(name, value.get()) < 0) return init_failure(NATIVE_LINE_FOR(line), line);
    }
    return 0;
}

int define_class() noexcept {
    Ref abc = Ref::steal(get_module_global(g_names.ABC, g_abc_cache));
    if (!abc) return init_failure(NATIVE_LINE, 9);
    Ref bases = Ref::steal(PyTuple_Pack(1, abc.get()));
    if (!bases) return init_failure(NATIVE_LINE, 9);
    Ref doc = Ref::steal(PyUnicode_FromString(kGenericRuleDoc));
    if (!doc) return init_failure(NATIVE_LINE, 9);
    bool failed_in_body = false;
    Ref cls = Ref::steal(build_class(bases.get(), g_names.GenericRule, g_names.GenericRule, g_core_names.module_name,
                                     doc.get(), define_generic_rule_methods, &failed_in_body));
    if (!cls) return failed_in_body ? -1 : init_failure(NATIVE_LINE, 9);
    if (bind(g_names.GenericRule, cls.get()) < 0) return init_failure(NATIVE_LINE, 9);
    return 0;
}

int define_test_table() noexcept {
    Ref table = Ref::steal(make_test_table());
    if (!table) return init_failure(NATIVE_LINE, 1);
    if (bind(g_names.test, table.get()) < 0) return init_failure(NATIVE_LINE, 1);
    return 0;
}

}  // namespace

int run_module_body() noexcept {
    if (import_names(g_names.abc, {g_names.ABC, g_names.abstractmethod}, 0, 1) < 0) return -1;
    if (import_names(g_names.typing, {g_names.Callable, g_names.Dict, g_names.List}, 0, 2) < 0) return -1;

    Ref pandas = Ref::steal(import_or_reuse_module(g_names.pandas));
    if (!pandas) return init_failure(NATIVE_LINE, 4);
    if (bind(g_names.pd, pandas.get()) < 0) return init_failure(NATIVE_LINE, 4);
    pandas.reset();

    // Level 3 makes this a relative import: one level means the current package, so the lookup
    // starts two packages above it, resolved through the module dictionary that import_module
    // passes as globals.
    if (import_names(g_names.metadata, {g_names.DataFrameMeta}, 3, 6) < 0) return -1;
    if (define_class() < 0) return -1;
    return define_test_table();
}

}  // namespace vostrel
