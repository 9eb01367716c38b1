// The method-object type: record, slots, attribute table, and the process-wide registration.
#include "callable/method_object.h"

#include <structmember.h>

#include "common/compat.h"
#include "common/ref.h"
#include "module/state.h"

// Calls read a method object's definition and self through the built-in function layout.
static_assert(offsetof(NorvathFunction, definition) == offsetof(PyCFunctionObject, m_ml), "layout");
static_assert(offsetof(NorvathFunction, self) == offsetof(PyCFunctionObject, m_self), "layout");
static_assert(offsetof(NorvathFunction, module) == offsetof(PyCFunctionObject, m_module), "layout");
static_assert(offsetof(NorvathFunction, weakreflist) == offsetof(PyCFunctionObject, m_weakreflist), "layout");

namespace {

constexpr const char *kRegistryModule = "_norvath_3_0a7";
constexpr const char *kSharedTypeName = "_norvath_3_0a7.norvath_function_or_method";

NorvathFunction *as_function(PyObject *op) noexcept { return reinterpret_cast<NorvathFunction *>(op); }

// Stores a new reference, releasing the old one after the store.
void replace_field(PyObject *&field, PyObject *value) noexcept {
    Py_XINCREF(value);
    PyObject *old = field;
    field = value;
    Py_XDECREF(old);
}

// ---- fast entries ----

// Self for a call: the record's self, or the first argument when the object takes self from the arguments.
bool takes_self_from_args(NorvathFunction *func) noexcept {
    return (func->flags & kFunctionSelfFromArgs) && !(func->flags & kFunctionStatic);
}

bool split_self(NorvathFunction *func, PyObject *const *&args, Py_ssize_t &nargs, PyObject *&self) noexcept {
    self = func->self;
    if (!takes_self_from_args(func)) return true;
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "%.200s() needs an argument", func->definition->ml_name);
        return false;
    }
    self = args[0];
    args += 1;
    nargs -= 1;
    return true;
}

bool refuse_keywords(NorvathFunction *func, PyObject *kwnames) noexcept {
    if (kwnames && PyTuple_GET_SIZE(kwnames) != 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", func->definition->ml_name);
        return true;
    }
    return false;
}

PyObject *no_argument_entry(PyObject *op, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    NorvathFunction *func = as_function(op);
    PyObject *self;
    if (!split_self(func, args, nargs, self)) return nullptr;
    if (refuse_keywords(func, kwnames)) return nullptr;
    if (nargs != 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)", func->definition->ml_name, nargs);
        return nullptr;
    }
    return func->definition->ml_meth(self, nullptr);
}

PyObject *one_argument_entry(PyObject *op, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    NorvathFunction *func = as_function(op);
    PyObject *self;
    if (!split_self(func, args, nargs, self)) return nullptr;
    if (refuse_keywords(func, kwnames)) return nullptr;
    if (nargs != 1) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)", func->definition->ml_name,
                     nargs);
        return nullptr;
    }
    return func->definition->ml_meth(self, args[0]);
}

PyObject *vector_entry(PyObject *op, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    NorvathFunction *func = as_function(op);
    PyObject *self;
    if (!split_self(func, args, nargs, self)) return nullptr;
    auto function = reinterpret_cast<_PyCFunctionFastWithKeywords>(reinterpret_cast<void (*)(void)>(
        func->definition->ml_meth));
    return function(self, args, nargs, kwnames);
}

// ---- slots ----

PyObject *function_call(PyObject *op, PyObject *args, PyObject *kwargs) {
    NorvathFunction *func = as_function(op);
    if (func->fast_entry)
        return call_with_keyword_dict(op, func->fast_entry, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args),
                                      kwargs);
    auto function = reinterpret_cast<PyCFunctionWithKeywords>(reinterpret_cast<void (*)(void)>(
        func->definition->ml_meth));
    if (takes_self_from_args(func)) {
        Ref rest = Ref::steal(PyTuple_GetSlice(args, 1, PyTuple_GET_SIZE(args)));
        if (!rest) return nullptr;
        PyObject *self = PyTuple_GetItem(args, 0);
        if (!self) return nullptr;
        return function(self, rest.get(), kwargs);
    }
    return function(func->self, args, kwargs);
}

PyObject *function_descr_get(PyObject *op, PyObject *instance, PyObject *) {
    if (!instance || instance == Py_None) {
        Py_INCREF(op);
        return op;
    }
    return PyMethod_New(op, instance);
}

PyObject *function_repr(PyObject *op) {
    return PyUnicode_FromFormat("<norvathfunction %U at %p>", as_function(op)->qualname, op);
}

PyObject *function_reduce(PyObject *op, PyObject *) {
    PyObject *qualname = as_function(op)->qualname;
    Py_INCREF(qualname);
    return qualname;
}

int function_traverse(PyObject *op, visitproc visit, void *arg) {
    NorvathFunction *func = as_function(op);
    Py_VISIT(func->closure);
    Py_VISIT(func->module);
    Py_VISIT(func->dict);
    Py_VISIT(func->name);
    Py_VISIT(func->qualname);
    Py_VISIT(func->doc);
    Py_VISIT(func->globals);
    Py_VISIT(func->code);
    Py_VISIT(func->class_ref);
    Py_VISIT(func->defaults_tuple);
    Py_VISIT(func->kwdefaults);
    Py_VISIT(func->annotations);
    Py_VISIT(func->coroutine_marker);
    if (func->defaults_block) {
        for (int i = 0; i < func->defaults_count; ++i) Py_VISIT(func->defaults_block[i]);
    }
    return 0;
}

int function_clear(PyObject *op) {
    NorvathFunction *func = as_function(op);
    Py_CLEAR(func->closure);
    Py_CLEAR(func->module);
    Py_CLEAR(func->dict);
    Py_CLEAR(func->name);
    Py_CLEAR(func->qualname);
    Py_CLEAR(func->doc);
    Py_CLEAR(func->globals);
    Py_CLEAR(func->code);
    Py_CLEAR(func->class_ref);
    Py_CLEAR(func->defaults_tuple);
    Py_CLEAR(func->kwdefaults);
    Py_CLEAR(func->annotations);
    Py_CLEAR(func->coroutine_marker);
    if (func->defaults_block) {
        for (int i = 0; i < func->defaults_count; ++i) Py_XDECREF(func->defaults_block[i]);
        PyObject_Free(func->defaults_block);
        func->defaults_block = nullptr;
    }
    return 0;
}

void function_dealloc(PyObject *op) {
    NorvathFunction *func = as_function(op);
    PyObject_GC_UnTrack(op);
    if (func->weakreflist) PyObject_ClearWeakRefs(op);
    function_clear(op);
    PyObject_GC_Del(op);
}

// ---- attribute descriptors ----

int refuse_non_string(PyObject *value, const char *message) noexcept {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    return 0;
}

PyObject *get_doc(PyObject *op, void *) {
    NorvathFunction *func = as_function(op);
    if (!func->doc) {
        if (!func->definition->ml_doc) Py_RETURN_NONE;
        func->doc = PyUnicode_FromString(func->definition->ml_doc);
        if (!func->doc) return nullptr;
    }
    Py_INCREF(func->doc);
    return func->doc;
}

int set_doc(PyObject *op, PyObject *value, void *) {
    replace_field(as_function(op)->doc, value ? value : Py_None);
    return 0;
}

PyObject *get_name(PyObject *op, void *) {
    NorvathFunction *func = as_function(op);
    if (!func->name) {
        func->name = PyUnicode_InternFromString(func->definition->ml_name);
        if (!func->name) return nullptr;
    }
    Py_INCREF(func->name);
    return func->name;
}

int set_name(PyObject *op, PyObject *value, void *) {
    if (refuse_non_string(value, "__name__ must be set to a string object") < 0) return -1;
    replace_field(as_function(op)->name, value);
    return 0;
}

PyObject *get_qualname(PyObject *op, void *) {
    PyObject *qualname = as_function(op)->qualname;
    Py_INCREF(qualname);
    return qualname;
}

int set_qualname(PyObject *op, PyObject *value, void *) {
    if (refuse_non_string(value, "__qualname__ must be set to a string object") < 0) return -1;
    replace_field(as_function(op)->qualname, value);
    return 0;
}

PyObject *get_dict(PyObject *op, void *) {
    NorvathFunction *func = as_function(op);
    if (!func->dict) {
        func->dict = PyDict_New();
        if (!func->dict) return nullptr;
    }
    Py_INCREF(func->dict);
    return func->dict;
}

int set_dict(PyObject *op, PyObject *value, void *) {
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "function's dictionary may not be deleted");
        return -1;
    }
    if (!PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "setting function's dictionary to a non-dict");
        return -1;
    }
    replace_field(as_function(op)->dict, value);
    return 0;
}

PyObject *get_globals(PyObject *op, void *) {
    PyObject *globals = as_function(op)->globals;
    Py_INCREF(globals);
    return globals;
}

PyObject *get_closure(PyObject *, void *) { Py_RETURN_NONE; }

PyObject *get_code(PyObject *op, void *) {
    PyObject *code = as_function(op)->code;
    if (!code) Py_RETURN_NONE;
    Py_INCREF(code);
    return code;
}

// Fills both default fields from the producer; -1 with its exception when it fails.
int produce_defaults(NorvathFunction *func) noexcept {
    Ref produced = Ref::steal(func->defaults_producer(reinterpret_cast<PyObject *>(func)));
    if (!produced) return -1;
    replace_field(func->defaults_tuple, PyTuple_GET_ITEM(produced.get(), 0));
    replace_field(func->kwdefaults, PyTuple_GET_ITEM(produced.get(), 1));
    return 0;
}

PyObject *get_defaults(PyObject *op, void *) {
    NorvathFunction *func = as_function(op);
    if (!func->defaults_tuple) {
        if (!func->defaults_producer) Py_RETURN_NONE;
        if (produce_defaults(func) < 0) return nullptr;
    }
    Py_INCREF(func->defaults_tuple);
    return func->defaults_tuple;
}

int set_defaults(PyObject *op, PyObject *value, void *) {
    if (value && value != Py_None && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    replace_field(as_function(op)->defaults_tuple, value ? value : Py_None);
    return 0;
}

PyObject *get_kwdefaults(PyObject *op, void *) {
    NorvathFunction *func = as_function(op);
    if (!func->kwdefaults) {
        if (!func->defaults_producer) Py_RETURN_NONE;
        if (produce_defaults(func) < 0) return nullptr;
    }
    Py_INCREF(func->kwdefaults);
    return func->kwdefaults;
}

int set_kwdefaults(PyObject *op, PyObject *value, void *) {
    if (value && value != Py_None && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    replace_field(as_function(op)->kwdefaults, value ? value : Py_None);
    return 0;
}

PyObject *get_annotations(PyObject *op, void *) {
    NorvathFunction *func = as_function(op);
    if (!func->annotations) {
        func->annotations = PyDict_New();
        if (!func->annotations) return nullptr;
    }
    Py_INCREF(func->annotations);
    return func->annotations;
}

int set_annotations(PyObject *op, PyObject *value, void *) {
    if (!value || value == Py_None) {
        Py_CLEAR(as_function(op)->annotations);
        return 0;
    }
    if (!PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    replace_field(as_function(op)->annotations, value);
    return 0;
}

PyObject *get_is_coroutine(PyObject *op, void *) {
    NorvathFunction *func = as_function(op);
    if (!func->coroutine_marker) {
        if (!(func->flags & kFunctionCoroutine)) {
            replace_field(func->coroutine_marker, Py_False);
        } else {
            Ref from_list = Ref::steal(PyList_New(1));
            if (!from_list) return nullptr;
            Py_INCREF(g_names.is_coroutine);
            PyList_SET_ITEM(from_list.get(), 0, g_names.is_coroutine);
            Ref module = Ref::steal(
                PyImport_ImportModuleLevelObject(g_names.asyncio_coroutines, nullptr, nullptr, from_list.get(), 0));
            Ref marker;
            if (module) {
                getattrofunc getattro = Py_TYPE(module.get())->tp_getattro;
                marker = Ref::steal(getattro ? getattro(module.get(), g_names.is_coroutine)
                                             : PyObject_GetAttr(module.get(), g_names.is_coroutine));
            }
            if (!marker) {
                PyErr_Clear();
                marker = Ref::borrow(Py_True);
            }
            replace_field(func->coroutine_marker, marker.get());
        }
    }
    Py_INCREF(func->coroutine_marker);
    return func->coroutine_marker;
}

// Descriptors are listed with their aliases; an alias shares its partner's functions.
PyGetSetDef kGetSet[] = {
    {"func_doc", get_doc, set_doc, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"func_name", get_name, set_name, nullptr, nullptr},
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"func_dict", get_dict, set_dict, nullptr, nullptr},
    {"__dict__", get_dict, set_dict, nullptr, nullptr},
    {"func_globals", get_globals, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"func_closure", get_closure, nullptr, nullptr, nullptr},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"func_code", get_code, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"func_defaults", get_defaults, set_defaults, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"_is_coroutine", get_is_coroutine, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef kMembers[] = {
    {const_cast<char *>("__module__"), T_OBJECT, offsetof(NorvathFunction, module), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef kMethods[] = {
    {"__reduce__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function_reduce)), METH_VARARGS,
     nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject make_function_type() noexcept {
    PyTypeObject type = {PyVarObject_HEAD_INIT(nullptr, 0)};
    type.tp_name = kSharedTypeName;
    type.tp_basicsize = sizeof(NorvathFunction);
    type.tp_dealloc = function_dealloc;
    type.tp_repr = function_repr;
    type.tp_call = compat::method_call_slot<function_call>();
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    type.tp_traverse = function_traverse;
    type.tp_clear = function_clear;
    type.tp_weaklistoffset = offsetof(NorvathFunction, weakreflist);
    type.tp_methods = kMethods;
    type.tp_members = kMembers;
    type.tp_getset = kGetSet;
    type.tp_descr_get = function_descr_get;
    type.tp_dictoffset = offsetof(NorvathFunction, dict);
    return type;
}

PyTypeObject g_own_type = make_function_type();

}  // namespace

PyTypeObject *fetch_shared_type() noexcept {
    Ref registry = Ref::borrow(PyImport_AddModule(kRegistryModule));
    if (!registry) return nullptr;
    Ref found = Ref::steal(PyObject_GetAttrString(registry.get(), kSharedTypeName));
    if (found) {
        if (!PyType_Check(found.get())) {
            PyErr_Format(PyExc_TypeError, "Shared Norvath type %.200s is not a type object", kSharedTypeName);
            return nullptr;
        }
        if (reinterpret_cast<PyTypeObject *>(found.get())->tp_basicsize != g_own_type.tp_basicsize) {
            PyErr_Format(PyExc_TypeError, "Shared Norvath type %.200s has the wrong size, try recompiling",
                         kSharedTypeName);
            return nullptr;
        }
        return reinterpret_cast<PyTypeObject *>(found.release());
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    if (PyType_Ready(&g_own_type) < 0) return nullptr;
    if (PyObject_SetAttrString(registry.get(), kSharedTypeName, reinterpret_cast<PyObject *>(&g_own_type)) < 0)
        return nullptr;
    Py_INCREF(&g_own_type);
    return &g_own_type;
}

PyObject *new_method_object(PyMethodDef *definition, PyObject *qualname, PyObject *code) noexcept {
    NorvathFunction *func = PyObject_GC_New(NorvathFunction, g_state.function_type);
    if (!func) return nullptr;
    func->definition = definition;
    func->self = reinterpret_cast<PyObject *>(func);
    Py_INCREF(g_names.module_name);
    func->module = g_names.module_name;
    func->weakreflist = nullptr;
    func->fast_entry = nullptr;
    func->dict = nullptr;
    func->name = nullptr;
    Py_INCREF(qualname);
    func->qualname = qualname;
    func->doc = nullptr;
    Py_INCREF(g_state.module_dict);
    func->globals = g_state.module_dict;
    Py_XINCREF(code);
    func->code = code;
    func->closure = nullptr;
    func->class_ref = nullptr;
    func->defaults_block = nullptr;
    func->defaults_count = 0;
    func->defaults_size = 0;
    func->flags = 0;
    func->defaults_tuple = nullptr;
    func->kwdefaults = nullptr;
    func->defaults_producer = nullptr;
    func->annotations = nullptr;
    func->coroutine_marker = nullptr;

    switch (definition->ml_flags & (METH_VARARGS | METH_KEYWORDS | METH_NOARGS | METH_O | METH_FASTCALL)) {
    case METH_VARARGS | METH_KEYWORDS:
        break;
    case METH_NOARGS:
        func->fast_entry = no_argument_entry;
        break;
    case METH_O:
        func->fast_entry = one_argument_entry;
        break;
    case METH_FASTCALL | METH_KEYWORDS:
        func->fast_entry = vector_entry;
        break;
    default:
        PyErr_SetString(PyExc_SystemError, "Bad call flags for NorvathFunction");
        Py_DECREF(func);
        return nullptr;
    }
    PyObject_GC_Track(func);
    return reinterpret_cast<PyObject *>(func);
}

namespace {

// Keyword calls usually name the same keywords again and again; the names tuple of the last one is kept and
// reused while nobody else holds it and the next call names the same keys in the same order.
PyObject *g_last_keyword_names = nullptr;

constexpr Py_ssize_t kStackSlots = 8;

}  // namespace

PyObject *call_with_keyword_dict(PyObject *func, FastEntry entry, PyObject *const *args, Py_ssize_t nargs,
                                 PyObject *kwargs) noexcept {
    Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    if (nkw == 0) return entry(func, args, nargs, nullptr);
    PyObject *stack_vector[kStackSlots];
    PyObject **vector = stack_vector;
    if (nargs + nkw > kStackSlots) {
        vector = static_cast<PyObject **>(PyMem_Malloc(static_cast<size_t>(nargs + nkw) * sizeof(PyObject *)));
        if (!vector) return PyErr_NoMemory();
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) vector[i] = args[i];

    // The values are held for the call: the dictionary may be the caller's own, which the call can change.
    PyObject **values = vector + nargs;
    PyObject *reusable = g_last_keyword_names;
    bool reuse = reusable && Py_REFCNT(reusable) == 1 && PyTuple_GET_SIZE(reusable) == nkw;
    bool all_strings = true;
    Py_ssize_t pos = 0;
    Py_ssize_t taken = 0;
    PyObject *key;
    PyObject *value;
    while (taken < nkw && PyDict_Next(kwargs, &pos, &key, &value)) {
        Py_INCREF(value);
        values[taken] = value;
        all_strings &= PyUnicode_Check(key) != 0;
        reuse = reuse && PyTuple_GET_ITEM(reusable, taken) == key;
        ++taken;
    }
    PyObject *names = nullptr;
    if (reuse && taken == nkw) {
        names = reusable;
        Py_INCREF(names);
    } else if ((names = PyTuple_New(nkw)) != nullptr) {
        pos = 0;
        for (Py_ssize_t t = 0; t < taken && PyDict_Next(kwargs, &pos, &key, &value); ++t) {
            Py_INCREF(key);
            PyTuple_SET_ITEM(names, t, key);
        }
    }
    PyObject *result = nullptr;
    if (names) {
        if (all_strings)
            result = entry(func, vector, nargs, names);
        else
            PyErr_SetString(PyExc_TypeError, "keywords must be strings");
    }
    for (Py_ssize_t i = 0; i < taken; ++i) Py_DECREF(values[i]);
    if (vector != stack_vector) PyMem_Free(vector);
    if (names && names != g_last_keyword_names && all_strings) {
        PyObject *old = g_last_keyword_names;
        g_last_keyword_names = names;  // the call's reference becomes the cache's
        Py_XDECREF(old);
    } else {
        Py_XDECREF(names);
    }
    return result;
}
