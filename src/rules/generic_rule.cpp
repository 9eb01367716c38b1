// GenericRule's method table, one row per method: its parameters, docstring, annotations, code object and
// body. One entry template binds a call's arguments by the row and runs its body; the code objects and the
// class body's method definitions are made from the same rows.
#include <Python.h>

#include "rules/generic_rule.h"

#include <cstddef>
#include <utility>

#include "callable/method_object.h"
#include "callable/operations.h"
#include "rules/names.h"
#include "rules/native_files.h"
#include "runtime/cached_lookup.h"
#include "runtime/class_namespace.h"
#include "runtime/python.h"
#include "runtime/ref.h"
#include "runtime/state.h"
#include "runtime/traceback.h"

namespace vostrel {

namespace {

constexpr int kNativeFile = native_files::generic_rule;

// A method's qualified name and the function name of its traceback entries, both made from its name.
#define VOSTREL_QUALNAME(method) "GenericRule." method
#define VOSTREL_TRACEBACK_NAME(method) "vostrel.common.rules.base." VOSTREL_QUALNAME(method)

// The docstring of get_augment_func, which is also the value of the module's __test__ entry.
constexpr char kAugmentFuncDoc[] =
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

constexpr char kFilterDoc[] =
    "Remove rows in a dataframe that are not valid under the rule.\n"
    "\n"
    "        Args:\n"
    "            df (pd.DataFrame): Data to filter.\n"
    "\n"
    "        Returns:\n"
    "            DataFrame with rows removed that are not valid under the rule.\n"
    "        ";

using NameSlot = PyObject *const *;

// Both slots are addresses of g_names fields, not objects, so the table can exist before the names
// do. They are dereferenced when annotations are built, and the fields must be filled by then.
struct Annotation {
    NameSlot key;
    NameSlot value;
};

// A body runs with the bound parameters, borrowed from the call, and reports its own failures.
using Body = PyObject *(*)(PyObject *const *values) noexcept;

struct MethodRow {
    ParamList params;  // the names in messages and traceback entries, the parameters, the collector, the def line
    const char *qualname;
    NameSlot name;
    const char *doc;  // nullptr: no docstring
    // Slots past annotation_count are null and must not be dereferenced. The order here becomes
    // the insertion order of the annotations dictionary.
    Annotation annotations[3];
    int annotation_count;
    // The three abstract methods use 0, 1 and 2, so each lookup has a cache of its own.
    int abstract_site;  // index of the abstractmethod lookup cache, -1 when not abstract
    // Parameters come first, then the keyword collector if there is one, then plain locals, which
    // is the order a code object expects. __eq__ lists self and other, then the locals other_dict,
    // k and v: five names for two parameters.
    NameSlot varnames[5];
    int varname_count;
    int code_flags;
    Body body;
};

// ---- bodies ----

PyObject *none_body(PyObject *const *) noexcept { Py_RETURN_NONE; }
PyObject *repr_body(PyObject *const *) noexcept { return Py_NewRef(g_names.repr_text); }
PyObject *len_body(PyObject *const *) noexcept { return Py_NewRef(g_state.one); }
PyObject *is_valid_entry_body(PyObject *const *v) noexcept { return is_valid_body(v[0], v[1]); }
PyObject *eq_entry_body(PyObject *const *v) noexcept { return eq_body(v[0], v[1]); }
PyObject *filter_entry_body(PyObject *const *v) noexcept { return filter_body(v[0], v[1]); }
// Neither the bound inverse nor the collected keywords are passed on; binding them only checks the
// call.
PyObject *augment_entry_body(PyObject *const *) noexcept { return get_augment_func_body(); }
PyObject *set_meta_entry_body(PyObject *const *v) noexcept { return set_meta_body(v[0], v[1]); }

// to_pd_str's typed parameter, checked as a typed argument is: its TypeError adds no entry.
PyObject *to_pd_str_body(PyObject *const *v) noexcept {
    if (check_df_name(v[1]) < 0) return nullptr;
    Py_RETURN_NONE;
}

// ---- the table ----

constexpr int kCodeFlags = CO_OPTIMIZED | CO_NEWLOCALS;

// The row's parameters and qualified name, all named from `method`.
#define VOSTREL_PARAMS(method, count, collects, line, ...) \
    {method, VOSTREL_TRACEBACK_NAME(method), {__VA_ARGS__}, count, collects, line}, VOSTREL_QUALNAME(method)

const MethodRow kMethods[kMethodCount] = {
    {VOSTREL_PARAMS("__init__", 1, false, 12, &g_names.self), &g_names.init, "Initialize the rule",
     {{&g_names.return_, &g_names.None}}, 1, -1, {&g_names.self}, 1, kCodeFlags, none_body},
    {VOSTREL_PARAMS("__repr__", 1, false, 16, &g_names.self), &g_names.repr, nullptr, {}, 0, -1, {&g_names.self}, 1,
     kCodeFlags, repr_body},
    {VOSTREL_PARAMS("__len__", 1, false, 19, &g_names.self), &g_names.len, nullptr, {}, 0, -1, {&g_names.self}, 1,
     kCodeFlags, len_body},
    {VOSTREL_PARAMS("_is_valid", 2, false, 22, &g_names.self, &g_names.df), &g_names.is_valid,
     "Returns a boolean series, if the function is valid.",
     {{&g_names.df, &g_names.ann_data_frame}, {&g_names.return_, &g_names.ann_series}}, 2, -1,
     {&g_names.self, &g_names.df, &g_names.pd_str}, 3, kCodeFlags, is_valid_entry_body},
    {VOSTREL_PARAMS("get_children", 1, false, 27, &g_names.self), &g_names.get_children, nullptr,
     {{&g_names.return_, &g_names.ann_rule_list}}, 1, 0, {&g_names.self}, 1, kCodeFlags, none_body},
    {VOSTREL_PARAMS("to_pd_str", 2, false, 31, &g_names.self, &g_names.df_name), &g_names.to_pd_str,
     "Get the pandas statement to be evaluated for this rule",
     {{&g_names.df_name, &g_names.str}, {&g_names.return_, &g_names.str}}, 2, 1, {&g_names.self, &g_names.df_name},
     2, kCodeFlags, to_pd_str_body},
    {VOSTREL_PARAMS("to_sql_str", 1, false, 36, &g_names.self), &g_names.to_sql_str,
     "Get the SQL statement to be evaluated for this rule", {{&g_names.return_, &g_names.str}}, 1, 2,
     {&g_names.self}, 1, kCodeFlags, none_body},
    {VOSTREL_PARAMS("__eq__", 2, false, 41, &g_names.self, &g_names.other), &g_names.eq, nullptr,
     {{&g_names.other, &g_names.object}, {&g_names.return_, &g_names.bool_}}, 2, -1,
     {&g_names.self, &g_names.other, &g_names.other_dict, &g_names.k, &g_names.v}, 5, kCodeFlags, eq_entry_body},
    {VOSTREL_PARAMS("filter", 2, false, 54, &g_names.self, &g_names.df), &g_names.filter, kFilterDoc,
     {{&g_names.df, &g_names.ann_data_frame}, {&g_names.return_, &g_names.ann_data_frame}}, 2, -1,
     {&g_names.self, &g_names.df}, 2, kCodeFlags, filter_entry_body},
    {VOSTREL_PARAMS("get_augment_func", 2, true, 65, &g_names.self, &g_names.inverse), &g_names.get_augment_func,
     kAugmentFuncDoc, {{&g_names.inverse, &g_names.bool_}, {&g_names.return_, &g_names.ann_callable_dict}}, 2, -1,
     {&g_names.self, &g_names.inverse, &g_names.kwargs}, 3, kCodeFlags | CO_VARKEYWORDS, augment_entry_body},
    {VOSTREL_PARAMS("set_meta", 2, false, 77, &g_names.self, &g_names.df_meta), &g_names.set_meta, nullptr,
     {{&g_names.df_meta, &g_names.DataFrameMeta}}, 1, -1, {&g_names.self, &g_names.df_meta, &g_names.child}, 3,
     kCodeFlags, set_meta_entry_body},
};

#undef VOSTREL_PARAMS

// The native function of every method: binds the call by the row, reports a failed binding at the def line
// (the binder only raises), runs the body. The collector of get_augment_func is the call's, released after.
template <int index>
PyObject *method_entry(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
    // The index is a template argument because a C function pointer carries no context that could
    // tell the methods apart. Python's self is not the ignored first parameter: it is bound from
    // args like the others, as values[0].
    const MethodRow &row = kMethods[index];
    // Left uninitialised; read only once binding has returned kBound.
    PyObject *values[kMaxParams];
    PyObject *collector = nullptr;
    int bound = bind_arguments(row.params, args, nargs, kwnames, values,
                               row.params.collects_keywords ? &collector : nullptr);
    // Only kBindFailed gets an entry at the def line. Other unsuccessful results return null
    // without one.
    if (bound == kBindFailed)
        return method_failure(static_cast<MethodIndex>(index), NATIVE_LINE_FOR(row.params.def_line),
                              row.params.def_line);
    if (bound != kBound) return nullptr;
    // The collector has to outlive the body, and is released whether the body succeeded or failed.
    // It stays null for rows that collect no keywords, hence the XDECREF.
    PyObject *result = row.body(values);
    Py_XDECREF(collector);
    return result;
}

// PyMethodDef stores every function as PyCFunction, whatever its real signature. The interpreter
// picks the signature from the flags, so METH_FASTCALL | METH_KEYWORDS has to match method_entry's
// parameters.
template <typename Function>
PyCFunction as_method(Function function) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function));
}

// The pack expands to one definition per index. A run-time loop could not do this, as method_entry
// needs its index at compile time.
template <std::size_t... index>
struct MethodDefs {
    // The method objects' definitions: static, since a method object keeps a pointer to its own.
    PyMethodDef defs[kMethodCount] = {
        {kMethods[index].params.method_name, as_method(method_entry<static_cast<int>(index)>),
         METH_FASTCALL | METH_KEYWORDS, kMethods[index].doc}...};
};

// The argument's value is unused; it is there so that the indices can be deduced from its type.
template <std::size_t... index>
MethodDefs<index...> make_method_defs(std::index_sequence<index...>) noexcept {
    return {};
}

// Must stay below kMethods, whose names and docstrings it copies pointers from.
auto g_method_defs = make_method_defs(std::make_index_sequence<kMethodCount>());

// ---- code objects and the class body ----

// What the execute step makes of each row once, in table order (a later load replaces them): the interned
// qualified name and the code object.
struct MadeObjects {
    PyObject *qualname[kMethodCount] = {};
    PyObject *code[kMethodCount] = {};
};
MadeObjects g_made;

// The abstractmethod lookups of the class body, one per abstract method (MethodRow::abstract_site).
LookupCache g_abstractmethod_caches[3];

PyObject *make_code_object(const MethodRow &row, PyObject *qualname) noexcept {
    Ref varnames = Ref::steal(PyTuple_New(row.varname_count));
    if (!varnames) return nullptr;
    for (int i = 0; i < row.varname_count; ++i) PyTuple_SET_ITEM(varnames.get(), i, Py_NewRef(*row.varnames[i]));
    PyObject *empty_tuple = g_state.empty_tuple;
    PyObject *empty_bytes = g_state.empty_bytes;
    return reinterpret_cast<PyObject *>(compat::new_code(row.params.count, 0, row.varname_count, 0, row.code_flags,
                                                         empty_bytes, empty_tuple, empty_tuple, varnames.get(),
                                                         empty_tuple, empty_tuple, g_names.code_file_name,
                                                         *row.name, qualname, row.params.def_line,
                                                         empty_bytes));
}

PyObject *make_annotations(const MethodRow &row) noexcept {
    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations) return nullptr;
    for (int i = 0; i < row.annotation_count; ++i)
        if (PyDict_SetItem(annotations.get(), *row.annotations[i].key, *row.annotations[i].value) < 0)
            return nullptr;
    return annotations.release();
}

// Defines one method in the class namespace; a failure reports the method's def line.
int define_method(PyObject *ns, int index) noexcept {
    const MethodRow &row = kMethods[index];
    int line = row.params.def_line;
    Ref decorator;
    if (row.abstract_site >= 0) {
        decorator =
            Ref::steal(get_module_global(g_names.abstractmethod, g_abstractmethod_caches[row.abstract_site]));
        if (!decorator) return init_failure(NATIVE_LINE_FOR(line), line);
    }
    // The expression _is_valid evaluates sees the builtins of its definition, where functions keep those.
    if (index == kIsValid && remember_definition_builtins() < 0) return init_failure(NATIVE_LINE_FOR(line), line);
    Ref annotations;
    if (row.annotation_count > 0) {
        annotations = Ref::steal(make_annotations(row));
        if (!annotations) return init_failure(NATIVE_LINE_FOR(line), line);
    }
    Ref method =
        Ref::steal(new_method_object(&g_method_defs.defs[index], g_made.qualname[index], g_made.code[index]));
    if (!method) return init_failure(NATIVE_LINE_FOR(line), line);
    if (annotations) reinterpret_cast<NorvathFunction *>(method.get())->annotations = annotations.release();
    if (decorator) {
        PyObject *args[1] = {method.get()};
        method = Ref::steal(fast_call(decorator.get(), args, 1));
        if (!method) return init_failure(NATIVE_LINE_FOR(line), line);
    }
    if (set_in_namespace(ns, *row.name, method.get()) < 0) return init_failure(NATIVE_LINE_FOR(line), line);
    return 0;
}

}  // namespace

// Expects the exception to be set already and adds only the entry. Returning null lets callers
// report and leave in one statement.
PyObject *method_failure(MethodIndex index, int native_line, int source_line) noexcept {
    add_traceback(kMethods[index].params.traceback_name, native_line, source_line, kTracebackFileName);
    return nullptr;
}

int create_code_objects() noexcept {
    for (int i = 0; i < kMethodCount; ++i) {
        PyObject *qualname = PyUnicode_InternFromString(kMethods[i].qualname);
        if (!qualname) return -1;
        store_owned(g_made.qualname[i], qualname);
        PyObject *code = make_code_object(kMethods[i], qualname);
        if (!code) return -1;
        store_owned(g_made.code[i], code);
    }
    return 0;
}

PyObject *make_test_table() noexcept {
    const MethodRow &row = kMethods[kGetAugmentFunc];
    Ref table = Ref::steal(PyDict_New());
    if (!table) return nullptr;
    Ref key = Ref::steal(PyUnicode_FromFormat("%s (line %d)", row.qualname, row.params.def_line));
    if (!key) return nullptr;
    Ref doc = Ref::steal(PyUnicode_FromString(row.doc));
    if (!doc || PyDict_SetItem(table.get(), key.get(), doc.get()) < 0) return nullptr;
    return table.release();
}

// Stops at the first failure, already reported by define_method; methods defined before it remain
// in ns.
int define_generic_rule_methods(PyObject *ns) noexcept {
    for (int i = 0; i < kMethodCount; ++i)
        if (define_method(ns, i) < 0) return -1;
    return 0;
}

}  // namespace vostrel
