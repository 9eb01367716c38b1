// The method-object type: record, slots, attribute table, and the process-wide registration.
#include <Python.h>

#include "callable/method_object.h"

#include <structmember.h>

#include <cstring>

#include "callable/call_protocol.h"
#include "callable/operations.h"
#include "callable/recursion_budget.h"
#include "runtime/lock.h"
#include "runtime/python.h"
#include "runtime/ref.h"
#include "runtime/state.h"

namespace vostrel {

// Calls read a method object's definition and self through the built-in function layout.
static_assert(offsetof(NorvathFunction, definition) == offsetof(PyCFunctionObject, m_ml), "layout");
static_assert(offsetof(NorvathFunction, self) == offsetof(PyCFunctionObject, m_self), "layout");
static_assert(offsetof(NorvathFunction, module) == offsetof(PyCFunctionObject, m_module), "layout");
static_assert(offsetof(NorvathFunction, weakreflist) == offsetof(PyCFunctionObject, m_weakreflist), "layout");

namespace {

constexpr const char *kRegistryModule = "_norvath_3_0a7";
constexpr const char *kSharedTypeName = call_protocol::kSharedTypeName;

NorvathFunction *as_function(PyObject *op) noexcept { return reinterpret_cast<NorvathFunction *>(op); }

using Field = PyObject *NorvathFunction::*;

// The fields of a method object are read and written under its critical section (runtime/lock.h): on a
// free-threaded build another thread may replace the value between the read of the field and the new
// reference taken to it. A value replaced is released after the section, since its release may run code.

// The field's value as a new reference, or null.
PyObject *field_ref(PyObject *op, Field field) noexcept {
    CriticalSection section(op);
    return Py_XNewRef(as_function(op)->*field);
}

// Stores a new reference to the borrowed `value`, releasing the old one after the store.
void replace_field(PyObject *op, Field field, PyObject *value) noexcept {
    PyObject *old;
    {
        CriticalSection section(op);
        old = as_function(op)->*field;
        as_function(op)->*field = Py_XNewRef(value);
    }
    Py_XDECREF(old);
}

// Stores a value made on first read (a new reference, taken over), unless the field was filled meanwhile:
// the allocation can run the collector, whose finalisers may assign the attribute, and another thread may
// fill it too. Answers the field's value as a new reference, or null when the value could not be made.
PyObject *fill_lazy_field(PyObject *op, Field field, PyObject *made) noexcept {
    if (!made) return nullptr;
    PyObject *value;
    {
        CriticalSection section(op);
        PyObject *&slot = as_function(op)->*field;
        if (!slot) slot = Py_NewRef(made);
        value = Py_NewRef(slot);
    }
    Py_DECREF(made);
    return value;
}

// ---- fast entries ----

// Self for a call: the record's self, or the first argument when the object takes self from the arguments.
bool takes_self_from_args(NorvathFunction *func) noexcept {
    return (func->flags & kFunctionSelfFromArgs) && !(func->flags & kFunctionStatic);
}

// Every entry starts here; nargs may carry the vectorcall caller's mark, which it drops.
bool split_self(NorvathFunction *func, PyObject *const *&args, Py_ssize_t &nargs, PyObject *&self) noexcept {
    nargs = PyVectorcall_NARGS(static_cast<size_t>(nargs));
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

PyObject *no_argument_entry(PyObject *op, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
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

PyObject *one_argument_entry(PyObject *op, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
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

PyObject *vector_entry(PyObject *op, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
    NorvathFunction *func = as_function(op);
    PyObject *self;
    if (!split_self(func, args, nargs, self)) return nullptr;
    auto function = reinterpret_cast<PyCFunctionFastWithKeywords>(reinterpret_cast<void (*)(void)>(
        func->definition->ml_meth));
    return function(self, args, nargs, kwnames);
}

// ---- slots ----

PyObject *keyword_call(PyObject *op, PyObject *args, PyObject *kwargs) noexcept {
    NorvathFunction *func = as_function(op);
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

// The call slot: the record's entry, which counts the level itself from 3.9, or the definition's own
// function for a record without one.
PyObject *function_call(PyObject *op, PyObject *args, PyObject *kwargs) noexcept {
    NorvathFunction *func = as_function(op);
    if (FastEntry entry = func->fast_entry) {
        // Without keywords the conversion has nothing to do: one native frame less.
        if (!kwargs || PyDict_GET_SIZE(kwargs) == 0)
            return entry(op, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), nullptr);
        return call_with_keyword_dict(op, entry, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), kwargs);
    }
    return call_protocol::record_call<keyword_call>()(op, args, kwargs);
}

PyObject *function_descr_get(PyObject *op, PyObject *instance, PyObject *) noexcept {
    if (!instance || instance == Py_None) {
        Py_INCREF(op);
        return op;
    }
    recursion_budget::ComparisonRefund::take_at_binding();
    return PyMethod_New(op, instance);
}

// The qualified name, or the empty string where a clear could not make one.
PyObject *qualname_or_empty(PyObject *op) noexcept {
    PyObject *qualname = field_ref(op, &NorvathFunction::qualname);
    return qualname ? qualname : PyUnicode_FromStringAndSize("", 0);
}

PyObject *function_repr(PyObject *op) noexcept {
    Ref qualname = Ref::steal(qualname_or_empty(op));
    if (!qualname) return nullptr;
    return PyUnicode_FromFormat("<norvathfunction %U at %p>", qualname.get(), op);
}

PyObject *function_reduce(PyObject *op, PyObject *) noexcept { return qualname_or_empty(op); }

int function_traverse(PyObject *op, visitproc visit, void *arg) noexcept {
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

// As the interpreter's function type does it, the code object stays and name and qualified name become the
// empty string, so that nothing that reads a cleared method object (its repr, __reduce__, the getters) meets
// a null; the getters of the fields cleared answer None.
int function_clear(PyObject *op) noexcept {
    NorvathFunction *func = as_function(op);
    Py_CLEAR(func->closure);
    Py_CLEAR(func->module);
    Py_CLEAR(func->dict);
    store_owned(func->name, PyUnicode_FromStringAndSize("", 0));
    store_owned(func->qualname, PyUnicode_FromStringAndSize("", 0));
    Py_CLEAR(func->doc);
    Py_CLEAR(func->globals);
    Py_CLEAR(func->class_ref);
    Py_CLEAR(func->defaults_tuple);
    Py_CLEAR(func->kwdefaults);
    Py_CLEAR(func->annotations);
    Py_CLEAR(func->coroutine_marker);
    if (func->defaults_block) {
        // Detached before the releases, which can run finalisers that reach this object again.
        PyObject **block = func->defaults_block;
        int count = func->defaults_count;
        func->defaults_block = nullptr;
        for (int i = 0; i < count; ++i) Py_XDECREF(block[i]);
        PyObject_Free(block);
    }
    return 0;
}

void function_dealloc(PyObject *op) noexcept {
    NorvathFunction *func = as_function(op);
    PyObject_GC_UnTrack(op);
    if (func->weakreflist) PyObject_ClearWeakRefs(op);
    function_clear(op);
    Py_CLEAR(func->code);
    Py_CLEAR(func->name);
    Py_CLEAR(func->qualname);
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

PyObject *get_doc(PyObject *op, void *) noexcept {
    if (PyObject *doc = field_ref(op, &NorvathFunction::doc)) return doc;
    const char *text = as_function(op)->definition->ml_doc;
    if (!text) Py_RETURN_NONE;
    return fill_lazy_field(op, &NorvathFunction::doc, PyUnicode_FromString(text));
}

int set_doc(PyObject *op, PyObject *value, void *) noexcept {
    replace_field(op, &NorvathFunction::doc, value ? value : Py_None);
    return 0;
}

PyObject *get_name(PyObject *op, void *) noexcept {
    if (PyObject *name = field_ref(op, &NorvathFunction::name)) return name;
    return fill_lazy_field(op, &NorvathFunction::name,
                           PyUnicode_InternFromString(as_function(op)->definition->ml_name));
}

int set_name(PyObject *op, PyObject *value, void *) noexcept {
    if (refuse_non_string(value, "__name__ must be set to a string object") < 0) return -1;
    replace_field(op, &NorvathFunction::name, value);
    return 0;
}

PyObject *get_qualname(PyObject *op, void *) noexcept { return qualname_or_empty(op); }

int set_qualname(PyObject *op, PyObject *value, void *) noexcept {
    if (refuse_non_string(value, "__qualname__ must be set to a string object") < 0) return -1;
    replace_field(op, &NorvathFunction::qualname, value);
    return 0;
}

// The dictionary is the instance dictionary of the type's dictionary offset, which the interpreter's generic
// attribute access reads itself: it is read and stored as the interpreter's own accessors of that slot do
// (on a free-threaded build with an atomic publication, and the old one released once no reader can hold it).
PyObject *get_dict(PyObject *op, void *) noexcept { return PyObject_GenericGetDict(op, nullptr); }

int set_dict(PyObject *op, PyObject *value, void *) noexcept {
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "function's dictionary may not be deleted");
        return -1;
    }
    if (!PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "setting function's dictionary to a non-dict");
        return -1;
    }
    return PyObject_GenericSetDict(op, value, nullptr);
}

PyObject *get_globals(PyObject *op, void *) noexcept {
    PyObject *globals = field_ref(op, &NorvathFunction::globals);
    return globals ? globals : Py_NewRef(Py_None);  // None once cleared
}

PyObject *get_closure(PyObject *, void *) noexcept { Py_RETURN_NONE; }

PyObject *get_code(PyObject *op, void *) noexcept {
    PyObject *code = as_function(op)->code;  // set at creation and kept until the object goes
    if (!code) Py_RETURN_NONE;
    return Py_NewRef(code);
}

// Fills both default fields from the producer and answers `field` as a new reference; null with its
// exception when it fails.
PyObject *produce_defaults(PyObject *op, Field field) noexcept {
    NorvathFunction *func = as_function(op);
    Ref produced = Ref::steal(func->defaults_producer(op));
    if (!produced) return nullptr;
    replace_field(op, &NorvathFunction::defaults_tuple, PyTuple_GET_ITEM(produced.get(), 0));
    replace_field(op, &NorvathFunction::kwdefaults, PyTuple_GET_ITEM(produced.get(), 1));
    return Py_NewRef(field == &NorvathFunction::defaults_tuple ? PyTuple_GET_ITEM(produced.get(), 0)
                                                               : PyTuple_GET_ITEM(produced.get(), 1));
}

PyObject *get_defaults(PyObject *op, void *) noexcept {
    if (PyObject *defaults = field_ref(op, &NorvathFunction::defaults_tuple)) return defaults;
    if (!as_function(op)->defaults_producer) Py_RETURN_NONE;
    return produce_defaults(op, &NorvathFunction::defaults_tuple);
}

int set_defaults(PyObject *op, PyObject *value, void *) noexcept {
    if (value && value != Py_None && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    replace_field(op, &NorvathFunction::defaults_tuple, value ? value : Py_None);
    return 0;
}

PyObject *get_kwdefaults(PyObject *op, void *) noexcept {
    if (PyObject *kwdefaults = field_ref(op, &NorvathFunction::kwdefaults)) return kwdefaults;
    if (!as_function(op)->defaults_producer) Py_RETURN_NONE;
    return produce_defaults(op, &NorvathFunction::kwdefaults);
}

int set_kwdefaults(PyObject *op, PyObject *value, void *) noexcept {
    if (value && value != Py_None && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    replace_field(op, &NorvathFunction::kwdefaults, value ? value : Py_None);
    return 0;
}

PyObject *get_annotations(PyObject *op, void *) noexcept {
    if (PyObject *annotations = field_ref(op, &NorvathFunction::annotations)) return annotations;
    return fill_lazy_field(op, &NorvathFunction::annotations, PyDict_New());
}

int set_annotations(PyObject *op, PyObject *value, void *) noexcept {
    if (!value || value == Py_None) {
        replace_field(op, &NorvathFunction::annotations, nullptr);
        return 0;
    }
    if (!PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    replace_field(op, &NorvathFunction::annotations, value);
    return 0;
}

PyObject *get_is_coroutine(PyObject *op, void *) noexcept {
    if (PyObject *marker = field_ref(op, &NorvathFunction::coroutine_marker)) return marker;
    Ref marker;
    if (!(as_function(op)->flags & kFunctionCoroutine)) {
        marker = Ref::borrow(Py_False);
    } else {
        Ref from_list = Ref::steal(PyList_New(1));
        if (!from_list) return nullptr;
        PyList_SET_ITEM(from_list.get(), 0, Py_NewRef(g_core_names.is_coroutine));
        Ref module = Ref::steal(
            PyImport_ImportModuleLevelObject(g_core_names.asyncio_coroutines, nullptr, nullptr, from_list.get(), 0));
        if (module) {
            getattrofunc getattro = Py_TYPE(module.get())->tp_getattro;
            marker = Ref::steal(getattro ? getattro(module.get(), g_core_names.is_coroutine)
                                         : PyObject_GetAttr(module.get(), g_core_names.is_coroutine));
        }
        if (!marker) {
            PyErr_Clear();
            marker = Ref::borrow(Py_True);
        }
    }
    replace_field(op, &NorvathFunction::coroutine_marker, marker.get());
    return marker.release();
}

// __annotate__(format) of a method object with annotations: the VALUE format (1) answers a new dict of them,
// as a compiler-made __annotate__ does; annotationlib makes the other formats from that one, and the texts of
// these annotations are their own source.
PyObject *annotate(PyObject *op, PyObject *format) noexcept {
    int value = PyLong_Check(format) ? static_cast<int>(PyLong_AsLong(format)) : 0;
    if (value == -1 && PyErr_Occurred()) return nullptr;
    if (value != 1) {
        PyErr_SetNone(PyExc_NotImplementedError);
        return nullptr;
    }
    Ref annotations = Ref::steal(field_ref(op, &NorvathFunction::annotations));
    return annotations ? PyDict_Copy(annotations.get()) : PyDict_New();
}

PyMethodDef kAnnotateDef = {"__annotate__", annotate, METH_O, nullptr};

// None where the method has no annotations, as for a Python function without them.
PyObject *get_annotate(PyObject *op, void *) noexcept {
    Ref annotations = Ref::steal(field_ref(op, &NorvathFunction::annotations));
    if (!annotations || PyDict_GET_SIZE(annotations.get()) == 0) Py_RETURN_NONE;
    return PyCFunction_New(&kAnnotateDef, op);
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
    // From 3.14 only; before, its null name ends the table here.
    {compat::kFunctionAnnotateName, get_annotate, nullptr, nullptr, nullptr},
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
    // Where the slot counts the level is the call protocol's: the slot the __call__ wrapper keeps, then the
    // interpreter's once the type is readied (fetch_shared_type).
    type.tp_call = call_protocol::wrapper_call_slot<function_call>();
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | call_protocol::kMethodTypeCallFlags;
    call_protocol::set_vectorcall_offset(type, offsetof(NorvathFunction, fast_entry));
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
    Ref registry = Ref::steal(PyImport_AddModuleRef(kRegistryModule));
    if (!registry) return nullptr;
    Ref found = Ref::steal(PyObject_GetAttrString(registry.get(), kSharedTypeName));
    if (found) {
        if (!PyType_Check(found.get())) {
            PyErr_Format(PyExc_TypeError, "Shared Norvath type %.200s is not a type object", kSharedTypeName);
            return nullptr;
        }
        auto *found_type = reinterpret_cast<PyTypeObject *>(found.get());
        if (found_type->tp_basicsize != g_own_type.tp_basicsize) {
            PyErr_Format(PyExc_TypeError, "Shared Norvath type %.200s has the wrong size, try recompiling",
                         kSharedTypeName);
            return nullptr;
        }
        // The record is read through raw offsets: only a module's own static type of this name has it. A class
        // made in Python of the same size would be adopted as one and crash the first call.
        if ((found_type->tp_flags & Py_TPFLAGS_HEAPTYPE) || strcmp(found_type->tp_name, kSharedTypeName) != 0) {
            PyErr_Format(PyExc_TypeError, "Shared Norvath type %.200s is not a static type of that name",
                         kSharedTypeName);
            return nullptr;
        }
        return reinterpret_cast<PyTypeObject *>(found.release());
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    if (PyType_Ready(&g_own_type) < 0) return nullptr;
    // The __call__ wrapper made by PyType_Ready holds the slot the type was readied with.
    g_own_type.tp_call = call_protocol::interpreter_call_slot<function_call>();
    if (PyObject_SetAttrString(registry.get(), kSharedTypeName, reinterpret_cast<PyObject *>(&g_own_type)) < 0)
        return nullptr;
    Py_INCREF(&g_own_type);
    return &g_own_type;
}

FastEntry plain_entry(PyObject *op) noexcept {
    NorvathFunction *func = as_function(op);
    if (!call_protocol::kVectorcall || !func->fast_entry) return func->fast_entry;
    // From 3.9 the record holds the counting form of one of the plain entries, chosen by the same flags.
    switch (func->definition->ml_flags & (METH_VARARGS | METH_KEYWORDS | METH_NOARGS | METH_O | METH_FASTCALL)) {
    case METH_NOARGS:
        return no_argument_entry;
    case METH_O:
        return one_argument_entry;
    default:
        return vector_entry;
    }
}

PyObject *new_method_object(PyMethodDef *definition, PyObject *qualname, PyObject *code) noexcept {
    NorvathFunction *func = PyObject_GC_New(NorvathFunction, g_state.function_type);
    if (!func) return nullptr;
    func->definition = definition;
    func->self = reinterpret_cast<PyObject *>(func);
    Py_INCREF(g_core_names.module_name);
    func->module = g_core_names.module_name;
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
        func->fast_entry = call_protocol::record_entry<no_argument_entry>();
        break;
    case METH_O:
        func->fast_entry = call_protocol::record_entry<one_argument_entry>();
        break;
    case METH_FASTCALL | METH_KEYWORDS:
        func->fast_entry = call_protocol::record_entry<vector_entry>();
        break;
    default:
        PyErr_SetString(PyExc_SystemError, "Bad call flags for NorvathFunction");
        Py_DECREF(func);
        return nullptr;
    }
    PyObject_GC_Track(func);
    compat::defer_reference_counts(reinterpret_cast<PyObject *>(func));
    return reinterpret_cast<PyObject *>(func);
}

}  // namespace vostrel
