// GenericRule's method table: parameter lists, method definitions, code objects, the class body that turns
// them into method objects, and the bodies of the trivial methods.
#include "rules/generic_rule.h"

#include "callable/method_object.h"
#include "callable/operations.h"
#include "common/compat.h"
#include "common/native_site.h"
#include "common/ref.h"
#include "module/body.h"
#include "module/class_builder.h"
#include "module/state.h"
#include "module/traceback.h"

namespace vostrel {

namespace {

constexpr int kNativeFile = native_files::generic_rule;

#define VOSTREL_TRACEBACK_NAME(method) "vostrel.common.rules.base.GenericRule." method

}  // namespace

const ParamList kParamLists[kMethodCount] = {
    {"__init__", VOSTREL_TRACEBACK_NAME("__init__"), {&g_names.self}, 1, false, 12},
    {"__repr__", VOSTREL_TRACEBACK_NAME("__repr__"), {&g_names.self}, 1, false, 16},
    {"__len__", VOSTREL_TRACEBACK_NAME("__len__"), {&g_names.self}, 1, false, 19},
    {"_is_valid", VOSTREL_TRACEBACK_NAME("_is_valid"), {&g_names.self, &g_names.df}, 2, false, 22},
    {"get_children", VOSTREL_TRACEBACK_NAME("get_children"), {&g_names.self}, 1, false, 27},
    {"to_pd_str", VOSTREL_TRACEBACK_NAME("to_pd_str"), {&g_names.self, &g_names.df_name}, 2, false, 31},
    {"to_sql_str", VOSTREL_TRACEBACK_NAME("to_sql_str"), {&g_names.self}, 1, false, 36},
    {"__eq__", VOSTREL_TRACEBACK_NAME("__eq__"), {&g_names.self, &g_names.other}, 2, false, 41},
    {"filter", VOSTREL_TRACEBACK_NAME("filter"), {&g_names.self, &g_names.df}, 2, false, 54},
    {"get_augment_func", VOSTREL_TRACEBACK_NAME("get_augment_func"), {&g_names.self, &g_names.inverse}, 2, true, 65},
    {"set_meta", VOSTREL_TRACEBACK_NAME("set_meta"), {&g_names.self, &g_names.df_meta}, 2, false, 77},
};

PyObject *method_failure(const ParamList &params, int native_line, int source_line) noexcept {
    add_traceback(params.traceback_name, native_line, source_line, kTracebackFileName);
    return nullptr;
}

namespace {

// ---- native functions: bind, then run the body ----

PyObject *native_init(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
    PyObject *values[1];
    if (bind_arguments(kParamLists[kInit], args, nargs, kwnames, values, nullptr) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *native_repr(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
    PyObject *values[1];
    if (bind_arguments(kParamLists[kRepr], args, nargs, kwnames, values, nullptr) < 0) return nullptr;
    Py_INCREF(g_names.repr_text);
    return g_names.repr_text;
}

PyObject *native_len(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
    PyObject *values[1];
    if (bind_arguments(kParamLists[kLen], args, nargs, kwnames, values, nullptr) < 0) return nullptr;
    Py_INCREF(g_state.one);
    return g_state.one;
}

PyObject *native_is_valid(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
    PyObject *values[2];
    if (bind_arguments(kParamLists[kIsValid], args, nargs, kwnames, values, nullptr) < 0) return nullptr;
    return is_valid_body(values[0], values[1]);
}

PyObject *native_get_children(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
    PyObject *values[1];
    if (bind_arguments(kParamLists[kGetChildren], args, nargs, kwnames, values, nullptr) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *native_to_pd_str(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
    PyObject *values[2];
    if (bind_arguments(kParamLists[kToPdStr], args, nargs, kwnames, values, nullptr) < 0) return nullptr;
    if (check_df_name(values[1]) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *native_to_sql_str(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
    PyObject *values[1];
    if (bind_arguments(kParamLists[kToSqlStr], args, nargs, kwnames, values, nullptr) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *native_eq(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
    PyObject *values[2];
    if (bind_arguments(kParamLists[kEq], args, nargs, kwnames, values, nullptr) < 0) return nullptr;
    return eq_body(values[0], values[1]);
}

PyObject *native_filter(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
    PyObject *values[2];
    if (bind_arguments(kParamLists[kFilter], args, nargs, kwnames, values, nullptr) < 0) return nullptr;
    return filter_body(values[0], values[1]);
}

PyObject *native_get_augment_func(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
    PyObject *values[2];
    PyObject *kwargs = nullptr;
    if (bind_arguments(kParamLists[kGetAugmentFunc], args, nargs, kwnames, values, &kwargs) < 0) return nullptr;
    PyObject *result = get_augment_func_body();
    Py_XDECREF(kwargs);
    return result;
}

PyObject *native_set_meta(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
    PyObject *values[2];
    if (bind_arguments(kParamLists[kSetMeta], args, nargs, kwnames, values, nullptr) < 0) return nullptr;
    return set_meta_body(values[0], values[1]);
}

// ---- the method table ----

template <typename Function>
PyCFunction as_method(Function function) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function));
}

constexpr int kFastKeywords = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef kMethodDefs[kMethodCount] = {
    {"__init__", as_method(native_init), kFastKeywords, "Initialize the rule"},
    {"__repr__", as_method(native_repr), kFastKeywords, nullptr},
    {"__len__", as_method(native_len), kFastKeywords, nullptr},
    {"_is_valid", as_method(native_is_valid), kFastKeywords, "Returns a boolean series, if the function is valid."},
    {"get_children", as_method(native_get_children), kFastKeywords, nullptr},
    {"to_pd_str", as_method(native_to_pd_str), kFastKeywords, "Get the pandas statement to be evaluated for this rule"},
    {"to_sql_str", as_method(native_to_sql_str), kFastKeywords, "Get the SQL statement to be evaluated for this rule"},
    {"__eq__", as_method(native_eq), kFastKeywords, nullptr},
    {"filter", as_method(native_filter), kFastKeywords, kFilterDoc},
    {"get_augment_func", as_method(native_get_augment_func), kFastKeywords, kAugmentFuncDoc},
    {"set_meta", as_method(native_set_meta), kFastKeywords, nullptr},
};

using NameSlot = PyObject *const *;

struct Annotation {
    NameSlot key;
    NameSlot value;
};

// One row per method: what the class body and the code objects need beyond the parameter list.
struct MethodSpec {
    NameSlot name;
    NameSlot qualname;
    Annotation annotations[3];
    int annotation_count;
    int abstract_site;  // index of the abstractmethod lookup cache, -1 when not abstract
    NameSlot varnames[5];
    int varname_count;
    int code_flags;
};

constexpr int kCodeFlags = CO_OPTIMIZED | CO_NEWLOCALS;

const MethodSpec kMethodSpecs[kMethodCount] = {
    {&g_names.init, &g_names.qual_init, {{&g_names.return_, &g_names.None}}, 1, -1, {&g_names.self}, 1, kCodeFlags},
    {&g_names.repr, &g_names.qual_repr, {}, 0, -1, {&g_names.self}, 1, kCodeFlags},
    {&g_names.len, &g_names.qual_len, {}, 0, -1, {&g_names.self}, 1, kCodeFlags},
    {&g_names.is_valid, &g_names.qual_is_valid,
     {{&g_names.df, &g_names.ann_data_frame}, {&g_names.return_, &g_names.ann_series}}, 2, -1,
     {&g_names.self, &g_names.df, &g_names.pd_str}, 3, kCodeFlags},
    {&g_names.get_children, &g_names.qual_get_children, {{&g_names.return_, &g_names.ann_rule_list}}, 1, 0,
     {&g_names.self}, 1, kCodeFlags},
    {&g_names.to_pd_str, &g_names.qual_to_pd_str, {{&g_names.df_name, &g_names.str}, {&g_names.return_, &g_names.str}},
     2, 1, {&g_names.self, &g_names.df_name}, 2, kCodeFlags},
    {&g_names.to_sql_str, &g_names.qual_to_sql_str, {{&g_names.return_, &g_names.str}}, 1, 2, {&g_names.self}, 1,
     kCodeFlags},
    {&g_names.eq, &g_names.qual_eq, {{&g_names.other, &g_names.object}, {&g_names.return_, &g_names.bool_}}, 2, -1,
     {&g_names.self, &g_names.other, &g_names.other_dict, &g_names.k, &g_names.v}, 5, kCodeFlags},
    {&g_names.filter, &g_names.qual_filter,
     {{&g_names.df, &g_names.ann_data_frame}, {&g_names.return_, &g_names.ann_data_frame}}, 2, -1,
     {&g_names.self, &g_names.df}, 2, kCodeFlags},
    {&g_names.get_augment_func, &g_names.qual_get_augment_func,
     {{&g_names.inverse, &g_names.bool_}, {&g_names.return_, &g_names.ann_callable_dict}}, 2, -1,
     {&g_names.self, &g_names.inverse, &g_names.kwargs}, 3, kCodeFlags | CO_VARKEYWORDS},
    {&g_names.set_meta, &g_names.qual_set_meta, {{&g_names.df_meta, &g_names.DataFrameMeta}}, 1, -1,
     {&g_names.self, &g_names.df_meta, &g_names.child}, 3, kCodeFlags},
};

PyObject *make_code_object(const MethodSpec &spec, const ParamList &params) noexcept {
    Ref varnames = Ref::steal(PyTuple_New(spec.varname_count));
    if (!varnames) return nullptr;
    for (int i = 0; i < spec.varname_count; ++i) {
        Py_INCREF(*spec.varnames[i]);
        PyTuple_SET_ITEM(varnames.get(), i, *spec.varnames[i]);
    }
    PyObject *empty_tuple = g_state.empty_tuple;
    PyObject *empty_bytes = g_state.empty_bytes;
    return reinterpret_cast<PyObject *>(compat::new_code(params.count, 0, spec.varname_count, 0, spec.code_flags,
                                                   empty_bytes, empty_tuple, empty_tuple, varnames.get(),
                                                   empty_tuple, empty_tuple, g_names.code_file_name, *spec.name,
                                                   *spec.qualname, params.def_line, empty_bytes));
}

PyObject *make_annotations(const MethodSpec &spec) noexcept {
    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations) return nullptr;
    for (int i = 0; i < spec.annotation_count; ++i)
        if (PyDict_SetItem(annotations.get(), *spec.annotations[i].key, *spec.annotations[i].value) < 0)
            return nullptr;
    return annotations.release();
}

// Defines one method in the class namespace; a failure reports the method's def line.
int define_method(PyObject *ns, int index) noexcept {
    const MethodSpec &spec = kMethodSpecs[index];
    int line = kParamLists[index].def_line;
    Ref decorator;
    if (spec.abstract_site >= 0) {
        decorator = Ref::steal(
            get_module_global(g_names.abstractmethod, g_state.abstractmethod_cache[spec.abstract_site]));
        if (!decorator) return init_failure(NATIVE_LINE_FOR(line), line);
    }
    Ref annotations;
    if (spec.annotation_count > 0) {
        annotations = Ref::steal(make_annotations(spec));
        if (!annotations) return init_failure(NATIVE_LINE_FOR(line), line);
    }
    Ref method = Ref::steal(new_method_object(&kMethodDefs[index], *spec.qualname, g_state.code[index]));
    if (!method) return init_failure(NATIVE_LINE_FOR(line), line);
    if (annotations) reinterpret_cast<NorvathFunction *>(method.get())->annotations = annotations.release();
    if (decorator) {
        PyObject *args[1] = {method.get()};
        method = Ref::steal(fast_call(decorator.get(), args, 1));
        if (!method) return init_failure(NATIVE_LINE_FOR(line), line);
    }
    if (set_in_namespace(ns, *spec.name, method.get()) < 0) return init_failure(NATIVE_LINE_FOR(line), line);
    return 0;
}

}  // namespace

int create_code_objects() noexcept {
    for (int i = 0; i < kMethodCount; ++i) {
        PyObject *code = make_code_object(kMethodSpecs[i], kParamLists[i]);
        if (!code) return -1;
        store_owned(g_state.code[i], code);
    }
    return 0;
}

int define_generic_rule_methods(PyObject *ns) noexcept {
    for (int i = 0; i < kMethodCount; ++i)
        if (define_method(ns, i) < 0) return -1;
    return 0;
}

}  // namespace vostrel
