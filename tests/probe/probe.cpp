// Test-only extension `_probe`: exposes the module's internal operations to Python so that the tests can drive
// them directly. It is built from the same sources as the shipped module but is a separate library, so it holds
// its own copy of module state, filled at import with the probe module standing in for the rule module.
#include <Python.h>
#include <frameobject.h>

#include <cstdio>
#include <cstring>

#include "callable/method_object.h"
#include "callable/operations.h"
#include "runtime/python.h"
#include "runtime/ref.h"
#include "module/class_builder.h"
#include "module/native_files.h"
#include "rules/names.h"
#include "runtime/state.h"
#include "runtime/traceback.h"

// The probe is a test of the module's internals: their names are used unqualified.
using namespace vostrel;

namespace {

// Answered by lookups that find nothing, so that None stays an ordinary value.
PyObject *g_missing = nullptr;

PyObject *or_missing(PyObject *value) noexcept {
    if (value) return value;
    if (PyErr_Occurred()) return nullptr;
    Py_INCREF(g_missing);
    return g_missing;
}

// An interned, hashed name, as the module's own names are: the operations read the cached hash.
Ref name_arg(PyObject *arg) noexcept {
    if (!PyUnicode_CheckExact(arg)) {
        PyErr_SetString(PyExc_TypeError, "probe: names must be exact str objects");
        return Ref();
    }
    Py_INCREF(arg);
    PyUnicode_InternInPlace(&arg);
    Ref name = Ref::steal(arg);
    if (PyObject_Hash(name.get()) == -1) return Ref();
    return name;
}

// Top bit of a signed machine word: the mark some callers of fast_call put on the count.
constexpr size_t kCountMark = static_cast<size_t>(1) << (8 * sizeof(size_t) - 1);

// ---- types with hand-made slots ---------------------------------------------------------------------------

// Its call slot answers null without setting an exception.
PyObject *null_call(PyObject *, PyObject *, PyObject *) { return nullptr; }

PyTypeObject NullCallType = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "_probe.NullCall";
    t.tp_basicsize = sizeof(PyObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_call = null_call;
    t.tp_new = PyType_GenericNew;
    return t;
}();

// Its call slot calls fast_call on the object itself with the same arguments, so that the loop meets no recursion
// guard but call_object's: the interpreter guards every built-in function it calls, so a loop through one of the
// probe's functions would not show whether fast_call keeps its own.
PyObject *recurse_call(PyObject *self, PyObject *args, PyObject *) {
    return fast_call(self, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args));
}

PyTypeObject RecurseType = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "_probe.Recurse";
    t.tp_basicsize = sizeof(PyObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_call = recurse_call;
    t.tp_new = PyType_GenericNew;
    return t;
}();

// Sequence-only objects: an item slot answering the index it receives, and (SeqOnly) a length slot that answers
// the configured int or raises the configured exception. No mapping slot.
struct SeqObject {
    PyObject_HEAD
    PyObject *length;
};

PyObject *seq_new(PyTypeObject *type, PyObject *args, PyObject *) {
    PyObject *length = Py_None;
    if (!PyArg_ParseTuple(args, "|O", &length)) return nullptr;
    auto *self = reinterpret_cast<SeqObject *>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    Py_INCREF(length);
    self->length = length;
    return reinterpret_cast<PyObject *>(self);
}

void seq_dealloc(PyObject *self) {
    Py_XDECREF(reinterpret_cast<SeqObject *>(self)->length);
    Py_TYPE(self)->tp_free(self);
}

PyObject *seq_item(PyObject *, Py_ssize_t index) { return PyLong_FromSsize_t(index); }

Py_ssize_t seq_length(PyObject *self) {
    PyObject *length = reinterpret_cast<SeqObject *>(self)->length;
    if (PyExceptionClass_Check(length)) {
        PyErr_SetNone(length);
        return -1;
    }
    if (PyExceptionInstance_Check(length)) {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(length)), length);
        return -1;
    }
    return PyLong_AsSsize_t(length);
}

PySequenceMethods seq_only_methods = [] {
    PySequenceMethods m{};
    m.sq_length = seq_length;
    m.sq_item = seq_item;
    return m;
}();

PySequenceMethods seq_no_len_methods = [] {
    PySequenceMethods m{};
    m.sq_item = seq_item;
    return m;
}();

PyTypeObject make_seq_type(const char *name, PySequenceMethods *methods) {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = name;
    t.tp_basicsize = sizeof(SeqObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_dealloc = seq_dealloc;
    t.tp_as_sequence = methods;
    t.tp_new = seq_new;
    return t;
}

PyTypeObject SeqOnlyType = make_seq_type("_probe.SeqOnly", &seq_only_methods);
// The same, open to subclasses: Python subclasses are heap types whose sequence table lives in the type object,
// so reassigning an instance's class can free the table that get_item read.
PyTypeObject SeqBaseType = [] {
    PyTypeObject t = make_seq_type("_probe.SeqBase", &seq_only_methods);
    t.tp_flags |= Py_TPFLAGS_BASETYPE;
    return t;
}();
PyTypeObject SeqNoLenType = make_seq_type("_probe.SeqNoLen", &seq_no_len_methods);

// ---- attribute and name lookups ---------------------------------------------------------------------------

PyObject *probe_get_attr(PyObject *, PyObject *args) {
    PyObject *obj, *name_obj;
    if (!PyArg_ParseTuple(args, "OO:get_attr", &obj, &name_obj)) return nullptr;
    Ref name = name_arg(name_obj);
    if (!name) return nullptr;
    return get_attr(obj, name.get());
}

PyObject *probe_lookup_attr(PyObject *, PyObject *args) {
    PyObject *obj, *name_obj;
    if (!PyArg_ParseTuple(args, "OO:lookup_attr", &obj, &name_obj)) return nullptr;
    Ref name = name_arg(name_obj);
    if (!name) return nullptr;
    PyObject *value = lookup_attr(obj, name.get());
    if (!value && PyErr_Occurred()) return nullptr;
    return or_missing(value);
}

PyObject *probe_get_builtin_name(PyObject *, PyObject *args) {
    PyObject *name_obj;
    if (!PyArg_ParseTuple(args, "O:get_builtin_name", &name_obj)) return nullptr;
    Ref name = name_arg(name_obj);
    if (!name) return nullptr;
    return get_builtin_name(name.get());
}

// One cache per looked-up name, standing for one lookup site each; names and caches live for the process.
struct GlobalSite {
    PyObject *name;
    LookupCache cache;
};
constexpr int kMaxGlobalSites = 64;
GlobalSite g_sites[kMaxGlobalSites];
int g_site_count = 0;

GlobalSite *find_site(PyObject *name, bool create) noexcept {
    for (int i = 0; i < g_site_count; ++i) {
        if (g_sites[i].name == name) return &g_sites[i];
    }
    if (!create) return nullptr;
    if (g_site_count == kMaxGlobalSites) {
        PyErr_SetString(PyExc_RuntimeError, "probe: too many global lookup sites");
        return nullptr;
    }
    GlobalSite *site = &g_sites[g_site_count++];
    Py_INCREF(name);
    site->name = name;
    return site;
}

PyObject *probe_get_module_global(PyObject *, PyObject *args) {
    PyObject *name_obj;
    if (!PyArg_ParseTuple(args, "O:get_module_global", &name_obj)) return nullptr;
    Ref name = name_arg(name_obj);
    if (!name) return nullptr;
    GlobalSite *site = find_site(name.get(), true);
    if (!site) return nullptr;
    return get_module_global(name.get(), site->cache);
}

// (version tag, cached object or MISSING) of a name's site; None when the name was never looked up.
PyObject *probe_global_cache(PyObject *, PyObject *args) {
    PyObject *name_obj;
    if (!PyArg_ParseTuple(args, "O:global_cache", &name_obj)) return nullptr;
    Ref name = name_arg(name_obj);
    if (!name) return nullptr;
    GlobalSite *site = find_site(name.get(), false);
    if (!site) Py_RETURN_NONE;
    return Py_BuildValue("(KO)", static_cast<unsigned long long>(site->cache.version),
                         site->cache.value ? site->cache.value : g_missing);
}

PyObject *probe_module_dict_version(PyObject *, PyObject *) {
    return PyLong_FromUnsignedLongLong(compat::dict_version(g_state.module_dict));
}

// ---- calls ---------------------------------------------------------------------------------------------

PyObject *probe_call_object(PyObject *, PyObject *args) {
    PyObject *callable, *call_args, *kwargs = Py_None;
    if (!PyArg_ParseTuple(args, "OO!|O:call_object", &callable, &PyTuple_Type, &call_args, &kwargs)) return nullptr;
    if (kwargs != Py_None && !PyDict_Check(kwargs)) {
        PyErr_SetString(PyExc_TypeError, "probe: kwargs must be a dict or None");
        return nullptr;
    }
    return call_object(callable, call_args, kwargs == Py_None ? nullptr : kwargs);
}

// fast_call(f, *args): the vector is the probe's own argument vector after the callable. The probe takes it by
// METH_FASTCALL, so that calls reaching it from partial objects and the like pass through no recursion guard of
// the interpreter's: a loop through fast_call meets only fast_call's own.
PyObject *fast_call_from_vector(PyObject *const *args, Py_ssize_t size, bool marked) noexcept {
    if (size < 1) {
        PyErr_SetString(PyExc_TypeError, "probe: fast_call needs a callable");
        return nullptr;
    }
    Py_ssize_t count = size - 1;
    if (marked) count = static_cast<Py_ssize_t>(static_cast<size_t>(count) | kCountMark);
    return fast_call(args[0], args + 1, count);
}

PyObject *probe_fast_call(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    return fast_call_from_vector(args, nargs, false);
}
PyObject *probe_fast_call_marked(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    return fast_call_from_vector(args, nargs, true);
}

PyObject *probe_get_method(PyObject *, PyObject *args) {
    PyObject *obj, *name_obj;
    if (!PyArg_ParseTuple(args, "OO:get_method", &obj, &name_obj)) return nullptr;
    Ref name = name_arg(name_obj);
    if (!name) return nullptr;
    bool unbound = false;
    Ref method = Ref::steal(get_method(obj, name.get(), &unbound));
    if (!method) return nullptr;
    return Py_BuildValue("(OO)", method.get(), unbound ? Py_True : Py_False);
}

PyObject *probe_call_method(PyObject *, PyObject *args) {
    PyObject *obj, *name_obj, *arg = nullptr;
    if (!PyArg_ParseTuple(args, "OO|O:call_method", &obj, &name_obj, &arg)) return nullptr;
    Ref name = name_arg(name_obj);
    if (!name) return nullptr;
    return arg ? call_method(obj, name.get(), arg) : call_method(obj, name.get());
}

// Module-level built-ins for the direct-call rows of fast_call.
PyObject *probe_null_noargs(PyObject *, PyObject *) { return nullptr; }
PyObject *probe_null_o(PyObject *, PyObject *) { return nullptr; }
PyObject *probe_return_self(PyObject *self, PyObject *) {
    Py_INCREF(self);
    return self;
}
PyObject *probe_self_and_arg(PyObject *self, PyObject *arg) { return Py_BuildValue("(OO)", self, arg); }

// ---- iteration, unpacking, subscription, truth -----------------------------------------------------------

// Sets the given exception (None: nothing pending) and answers True when iteration_finished calls it a clean end.
PyObject *probe_iteration_finished(PyObject *, PyObject *args) {
    PyObject *exc = Py_None;
    if (!PyArg_ParseTuple(args, "|O:iteration_finished", &exc)) return nullptr;
    if (PyExceptionInstance_Check(exc)) {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc)), exc);
    } else if (PyExceptionClass_Check(exc)) {
        PyErr_SetNone(exc);
    } else if (exc != Py_None) {
        PyErr_SetString(PyExc_TypeError, "probe: an exception, an exception class or None");
        return nullptr;
    }
    if (iteration_finished() != 0) return nullptr;
    if (PyErr_Occurred()) {
        PyErr_SetString(PyExc_AssertionError, "probe: iteration_finished answered 0 with an exception pending");
        return nullptr;
    }
    Py_RETURN_TRUE;
}

PyObject *probe_unpack_pair(PyObject *, PyObject *args) {
    PyObject *item;
    if (!PyArg_ParseTuple(args, "O:unpack_pair", &item)) return nullptr;
    Py_INCREF(item);  // unpack_pair takes this reference over
    PyObject *first = nullptr, *second = nullptr;
    if (unpack_pair(item, &first, &second) < 0) return nullptr;
    return Py_BuildValue("(NN)", first, second);
}

PyObject *probe_get_item(PyObject *, PyObject *args) {
    PyObject *obj, *key;
    if (!PyArg_ParseTuple(args, "OO:get_item", &obj, &key)) return nullptr;
    return get_item(obj, key);
}

PyObject *probe_is_true(PyObject *, PyObject *args) {
    PyObject *obj;
    if (!PyArg_ParseTuple(args, "O:is_true", &obj)) return nullptr;
    int answer = is_true(obj);
    if (answer < 0) return nullptr;
    return PyBool_FromLong(answer);
}

PyObject *probe_exception_matches(PyObject *, PyObject *args) {
    PyObject *given, *cls;
    if (!PyArg_ParseTuple(args, "OO:exception_matches", &given, &cls)) return nullptr;
    return PyBool_FromLong(exception_matches(given, cls));
}

// ---- class construction ----------------------------------------------------------------------------------

// The body run by build_class: the entries of a dict stored in order with set_in_namespace, after a snapshot of
// what the namespace held before the body ran. A failure of the body adds its own entry, at line 7 with no native
// position (the probe has no runtime-support module, so a native position would always show).
PyObject *g_body_entries = nullptr;  // borrowed for the duration of one build_class
PyObject *g_keys_before = nullptr;   // owned until handed out
bool g_failed_in_body = false;

int probe_class_body(PyObject *ns) noexcept {
    Py_CLEAR(g_keys_before);
    g_keys_before = PyDict_Check(ns) ? PyDict_Keys(ns) : PySequence_List(ns);
    if (!g_keys_before) {
        add_traceback("probe.class_body", 0, 7, kTracebackFileName);
        return -1;
    }
    if (!g_body_entries) return 0;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(g_body_entries, &pos, &key, &value)) {
        // Keys of a dict literal are hashed already; interning makes them the names set_in_namespace expects.
        Ref name = name_arg(key);
        if (!name || set_in_namespace(ns, name.get(), value) < 0) {
            add_traceback("probe.class_body", 0, 7, kTracebackFileName);
            return -1;
        }
    }
    return 0;
}

// build_class(bases, name, body=None, qualname=None, module_name="probe_module", doc=None)
//   -> (class, list of the namespace's keys before the body ran)
PyObject *probe_build_class(PyObject *, PyObject *args) {
    PyObject *bases, *name_obj, *body = Py_None, *qualname_obj = Py_None, *module_obj = nullptr, *doc = Py_None;
    if (!PyArg_ParseTuple(args, "O!O|OOOO:build_class", &PyTuple_Type, &bases, &name_obj, &body, &qualname_obj,
                          &module_obj, &doc))
        return nullptr;
    if (body != Py_None && !PyDict_Check(body)) {
        PyErr_SetString(PyExc_TypeError, "probe: body must be a dict or None");
        return nullptr;
    }
    Ref name = name_arg(name_obj);
    if (!name) return nullptr;
    Ref qualname = qualname_obj == Py_None ? Ref::borrow(name.get()) : name_arg(qualname_obj);
    if (!qualname) return nullptr;
    Ref module_name = module_obj ? name_arg(module_obj) : Ref::steal(PyUnicode_InternFromString("probe_module"));
    if (!module_name) return nullptr;

    Py_CLEAR(g_keys_before);
    g_body_entries = body == Py_None ? nullptr : body;
    g_failed_in_body = false;
    bool failed_in_body = false;
    Ref cls = Ref::steal(build_class(bases, name.get(), qualname.get(), module_name.get(), doc, probe_class_body,
                                     &failed_in_body));
    g_body_entries = nullptr;
    g_failed_in_body = failed_in_body;
    Ref keys = Ref::steal(g_keys_before);
    g_keys_before = nullptr;
    if (!cls) return nullptr;
    if (!keys) keys = Ref::steal(PyList_New(0));
    if (!keys) return nullptr;
    return Py_BuildValue("(OO)", cls.get(), keys.get());
}

PyObject *probe_last_failed_in_body(PyObject *, PyObject *) { return PyBool_FromLong(g_failed_in_body); }

PyObject *probe_update_bases(PyObject *, PyObject *args) {
    PyObject *bases;
    if (!PyArg_ParseTuple(args, "O!:update_bases", &PyTuple_Type, &bases)) return nullptr;
    return update_bases(bases);
}

PyObject *probe_calculate_metaclass(PyObject *, PyObject *args) {
    PyObject *bases;
    if (!PyArg_ParseTuple(args, "O!:calculate_metaclass", &PyTuple_Type, &bases)) return nullptr;
    return calculate_metaclass(bases);
}

PyObject *probe_prepare_namespace(PyObject *, PyObject *args) {
    PyObject *metaclass, *bases, *name_obj, *qualname_obj, *module_obj, *doc;
    if (!PyArg_ParseTuple(args, "OO!OOOO:prepare_namespace", &metaclass, &PyTuple_Type, &bases, &name_obj,
                          &qualname_obj, &module_obj, &doc))
        return nullptr;
    Ref name = name_arg(name_obj);
    Ref qualname = name ? name_arg(qualname_obj) : Ref();
    Ref module_name = qualname ? name_arg(module_obj) : Ref();
    if (!module_name) return nullptr;
    return prepare_namespace(metaclass, bases, name.get(), qualname.get(), module_name.get(), doc);
}

// ---- method objects --------------------------------------------------------------------------------------

PyObject *tuple_from_vector(PyObject *const *args, Py_ssize_t count) noexcept {
    PyObject *tuple = PyTuple_New(count);
    if (!tuple) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        Py_INCREF(args[i]);
        PyTuple_SET_ITEM(tuple, i, args[i]);
    }
    return tuple;
}

// A direct call of a METH_STATIC definition passes no self.
PyObject *native_noargs(PyObject *self, PyObject *) { return Py_BuildValue("(O)", self ? self : Py_None); }
PyObject *native_o(PyObject *self, PyObject *arg) { return Py_BuildValue("(OO)", self, arg); }
PyObject *native_varargs(PyObject *self, PyObject *args) { return Py_BuildValue("(OO)", self, args); }
PyObject *native_varargs_keywords(PyObject *, PyObject *args, PyObject *kwargs) {
    return Py_BuildValue("(OO)", args, kwargs ? kwargs : Py_None);
}
PyObject *native_fastcall(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    return tuple_from_vector(args, nargs);
}
// (the whole vector: positional arguments then keyword values, keyword names or None)
PyObject *native_fastcall_keywords(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    Ref vector = Ref::steal(tuple_from_vector(args, total));
    if (!vector) return nullptr;
    return Py_BuildValue("(OO)", vector.get(), kwnames ? kwnames : Py_None);
}

PyCFunction native_for(int flags) noexcept {
    if (flags & METH_NOARGS) return native_noargs;
    if (flags & METH_O) return native_o;
    if ((flags & (METH_FASTCALL | METH_KEYWORDS)) == (METH_FASTCALL | METH_KEYWORDS))
        return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(native_fastcall_keywords));
    if (flags & METH_FASTCALL) return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(native_fastcall));
    if (flags & METH_KEYWORDS)
        return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(native_varargs_keywords));
    return native_varargs;
}

// Definitions must outlive their method objects: one static row per flag value asked for, named after it.
struct ProbeDef {
    char name[32];
    PyMethodDef def;
};
constexpr int kMaxDefs = 32;
ProbeDef g_defs[kMaxDefs];
int g_def_count = 0;

PyMethodDef *definition_for(int flags) noexcept {
    for (int i = 0; i < g_def_count; ++i) {
        if (g_defs[i].def.ml_flags == flags) return &g_defs[i].def;
    }
    if (g_def_count == kMaxDefs) {
        PyErr_SetString(PyExc_RuntimeError, "probe: too many method definitions");
        return nullptr;
    }
    ProbeDef &row = g_defs[g_def_count++];
    std::snprintf(row.name, sizeof row.name, "probe_flags_%d", flags);
    row.def.ml_name = row.name;
    row.def.ml_meth = native_for(flags);
    row.def.ml_flags = flags;
    row.def.ml_doc = nullptr;
    return &row.def;
}

// A method whose native function calls fast_call on its own method object: a loop through the fast entry alone.
PyObject *native_recurse(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *) {
    return fast_call(self, args, nargs);
}
PyMethodDef g_recurse_def = {"probe_recurse",
                             reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(native_recurse)),
                             METH_FASTCALL | METH_KEYWORDS, nullptr};

PyObject *probe_make_recursive_method_object(PyObject *, PyObject *) {
    Ref qualname = Ref::steal(PyUnicode_InternFromString("probe_recurse"));
    if (!qualname) return nullptr;
    return new_method_object(&g_recurse_def, qualname.get(), nullptr);
}

// The definition every method of the rule module uses: METH_FASTCALL | METH_KEYWORDS.
PyMethodDef g_vector_def = {"probe_method",
                            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(native_fastcall_keywords)),
                            METH_FASTCALL | METH_KEYWORDS, "probe method docstring"};

PyObject *probe_make_method_object(PyObject *, PyObject *args) {
    PyObject *qualname_obj;
    if (!PyArg_ParseTuple(args, "O:make_method_object", &qualname_obj)) return nullptr;
    Ref qualname = name_arg(qualname_obj);
    if (!qualname) return nullptr;
    return new_method_object(&g_vector_def, qualname.get(), nullptr);
}

// make_method_object_with_flags(flags, qualname="probe_method"): the definition is named "probe_flags_<flags>".
PyObject *probe_make_method_object_with_flags(PyObject *, PyObject *args) {
    int flags;
    PyObject *qualname_obj = nullptr;
    if (!PyArg_ParseTuple(args, "i|O:make_method_object_with_flags", &flags, &qualname_obj)) return nullptr;
    Ref qualname = qualname_obj ? name_arg(qualname_obj) : Ref::steal(PyUnicode_InternFromString("probe_method"));
    if (!qualname) return nullptr;
    PyMethodDef *def = definition_for(flags);
    if (!def) return nullptr;
    return new_method_object(def, qualname.get(), nullptr);
}

// The record's flag field (static, self-from-arguments, coroutine), which only other modules' objects set.
PyObject *probe_set_function_flags(PyObject *, PyObject *args) {
    PyObject *func;
    int flags;
    if (!PyArg_ParseTuple(args, "Oi:set_function_flags", &func, &flags)) return nullptr;
    if (Py_TYPE(func) != g_state.function_type) {
        PyErr_SetString(PyExc_TypeError, "probe: not a method object");
        return nullptr;
    }
    reinterpret_cast<NorvathFunction *>(func)->flags = flags;
    Py_RETURN_NONE;
}

// Runs the type's clear slot on a method object, as the collector does on a cycle through it, and leaves the
// object alive for the test to read.
PyObject *probe_clear_method_object(PyObject *, PyObject *func) {
    if (Py_TYPE(func) != g_state.function_type) {
        PyErr_SetString(PyExc_TypeError, "probe: not a method object");
        return nullptr;
    }
    Py_TYPE(func)->tp_clear(func);
    Py_RETURN_NONE;
}

// ---- traceback entries -----------------------------------------------------------------------------------

// Raises RuntimeError("probe failure") carrying one entry made by add_traceback.
PyObject *probe_add_traceback(PyObject *, PyObject *args) {
    const char *function_name;
    int native_line, source_line, without_constants = 0;
    if (!PyArg_ParseTuple(args, "sii|p:add_traceback", &function_name, &native_line, &source_line,
                          &without_constants))
        return nullptr;
    // Without the shared empty tuple and bytes, as a failure early in the execute step finds module state.
    PyObject *empty_tuple = g_state.empty_tuple;
    PyObject *empty_bytes = g_state.empty_bytes;
    if (without_constants) g_state.empty_tuple = g_state.empty_bytes = nullptr;
    PyErr_SetString(PyExc_RuntimeError, "probe failure");
    add_traceback(function_name, native_line, source_line, kTracebackFileName);
    g_state.empty_tuple = empty_tuple;
    g_state.empty_bytes = empty_bytes;
    return nullptr;
}

// The texts of the interned name tables, in table order, straight from the tables' own macros: a name added
// there is watched by the leak check without anyone copying it into the tests.
PyObject *probe_interned_names(PyObject *, PyObject *) {
    static const char *const kTexts[] = {
#define VOSTREL_PROBE_TEXT(member, text) text,
        VOSTREL_CORE_NAMES(VOSTREL_PROBE_TEXT)
        VOSTREL_INTERNED_NAMES(VOSTREL_PROBE_TEXT)
#undef VOSTREL_PROBE_TEXT
    };
    constexpr Py_ssize_t count = static_cast<Py_ssize_t>(sizeof(kTexts) / sizeof(kTexts[0]));
    PyObject *names = PyTuple_New(count);
    if (!names) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *text = PyUnicode_FromString(kTexts[i]);
        if (!text) {
            Py_DECREF(names);
            return nullptr;
        }
        PyTuple_SET_ITEM(names, i, text);
    }
    return names;
}

PyObject *probe_native_source_name(PyObject *, PyObject *args) {
    int native_line;
    if (!PyArg_ParseTuple(args, "i:native_source_name", &native_line)) return nullptr;
    return PyUnicode_FromString(native_source_name(native_line));
}

// The runtime-support module whose `cline_in_traceback` the probe's entries read; None: not stored.
PyObject *probe_set_runtime(PyObject *, PyObject *args) {
    PyObject *module;
    if (!PyArg_ParseTuple(args, "O:set_runtime", &module)) return nullptr;
    PyObject *old = g_state.runtime;
    g_state.runtime = module == Py_None ? nullptr : module;
    Py_XINCREF(g_state.runtime);
    Py_XDECREF(old);
    Py_RETURN_NONE;
}

PyCFunction as_method(_PyCFunctionFast function) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyMethodDef probe_methods[] = {
    {"get_attr", probe_get_attr, METH_VARARGS, "get_attr(obj, name)"},
    {"lookup_attr", probe_lookup_attr, METH_VARARGS, "lookup_attr(obj, name) -> value or MISSING"},
    {"get_builtin_name", probe_get_builtin_name, METH_VARARGS, "get_builtin_name(name)"},
    {"get_module_global", probe_get_module_global, METH_VARARGS,
     "get_module_global(name): one lookup site per name, globals are this module's"},
    {"global_cache", probe_global_cache, METH_VARARGS, "global_cache(name) -> (version, value or MISSING) or None"},
    {"module_dict_version", probe_module_dict_version, METH_NOARGS, "version tag of this module's dict"},
    {"call_object", probe_call_object, METH_VARARGS, "call_object(f, args, kwargs=None)"},
    {"fast_call", as_method(probe_fast_call), METH_FASTCALL, "fast_call(f, *args)"},
    {"fast_call_marked", as_method(probe_fast_call_marked), METH_FASTCALL,
     "fast_call(f, *args), the count's top bit set"},
    {"get_method", probe_get_method, METH_VARARGS, "get_method(obj, name) -> (callable, unbound)"},
    {"call_method", probe_call_method, METH_VARARGS, "call_method(obj, name[, arg])"},
    {"null_noargs", probe_null_noargs, METH_NOARGS, "answers NULL without an exception"},
    {"null_o", probe_null_o, METH_O, "answers NULL without an exception"},
    {"return_self", probe_return_self, METH_NOARGS, "answers the bound self"},
    {"self_and_arg", probe_self_and_arg, METH_O, "answers (bound self, arg)"},
    {"iteration_finished", probe_iteration_finished, METH_VARARGS,
     "iteration_finished(exc=None): sets exc, answers True for a clean end, else raises"},
    {"unpack_pair", probe_unpack_pair, METH_VARARGS, "unpack_pair(item) -> (a, b)"},
    {"get_item", probe_get_item, METH_VARARGS, "get_item(obj, key)"},
    {"is_true", probe_is_true, METH_VARARGS, "is_true(obj) -> bool"},
    {"exception_matches", probe_exception_matches, METH_VARARGS, "exception_matches(given, cls) -> bool"},
    {"build_class", probe_build_class, METH_VARARGS,
     "build_class(bases, name, body=None, qualname=None, module_name='probe_module', doc=None)"
     " -> (class, keys before the body)"},
    {"last_failed_in_body", probe_last_failed_in_body, METH_NOARGS, "failed_in_body of the last build_class"},
    {"update_bases", probe_update_bases, METH_VARARGS, "update_bases(bases)"},
    {"calculate_metaclass", probe_calculate_metaclass, METH_VARARGS, "calculate_metaclass(bases)"},
    {"prepare_namespace", probe_prepare_namespace, METH_VARARGS,
     "prepare_namespace(metaclass, bases, name, qualname, module_name, doc)"},
    {"make_method_object", probe_make_method_object, METH_VARARGS,
     "make_method_object(qualname): METH_FASTCALL|METH_KEYWORDS, answers (vector, kwnames or None)"},
    {"make_method_object_with_flags", probe_make_method_object_with_flags, METH_VARARGS,
     "make_method_object_with_flags(flags, qualname='probe_method')"},
    {"make_recursive_method_object", probe_make_recursive_method_object, METH_NOARGS,
     "a method object whose native function calls fast_call on the method object itself"},
    {"set_function_flags", probe_set_function_flags, METH_VARARGS, "set_function_flags(m, flags)"},
    {"clear_method_object", probe_clear_method_object, METH_O, "clear_method_object(m): the clear slot on m"},
    {"add_traceback", probe_add_traceback, METH_VARARGS,
     "add_traceback(function_name, native_line, source_line[, without_constants]): raises RuntimeError "
     "with one entry"},
    {"native_source_name", probe_native_source_name, METH_VARARGS, "native_source_name(native_line)"},
    {"interned_names", probe_interned_names, METH_NOARGS, "the texts of the interned name table, in its order"},
    {"set_runtime", probe_set_runtime, METH_VARARGS, "set_runtime(module or None)"},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef probe_module = {PyModuleDef_HEAD_INIT, "_probe", "Test access to the rule module's internals.", -1,
                            probe_methods};

int add_type(PyObject *module, PyTypeObject *type, const char *name) noexcept {
    if (PyType_Ready(type) < 0) return -1;
    Py_INCREF(type);
    if (PyModule_AddObject(module, name, reinterpret_cast<PyObject *>(type)) < 0) {
        Py_DECREF(type);
        return -1;
    }
    return 0;
}

}  // namespace

PyMODINIT_FUNC PyInit__probe() {
    register_native_files();  // the module's own sources, which the probe is built from
    Ref module = Ref::steal(PyModule_Create(&probe_module));
    if (module && compat::declare_gil_not_used(module.get()) < 0) return nullptr;
    if (!module) return nullptr;
    PyObject *dict = PyModule_GetDict(module.get());
    PyObject *builtins = PyImport_AddModule("builtins");
    if (!builtins || PyDict_SetItemString(dict, "__builtins__", builtins) < 0) return nullptr;

    Py_INCREF(module.get());
    g_state.module = module.get();
    Py_INCREF(dict);
    g_state.module_dict = dict;
    Py_INCREF(builtins);
    g_state.builtins = builtins;
    g_state.empty_tuple = PyTuple_New(0);
    g_state.empty_bytes = PyBytes_FromStringAndSize("", 0);
    if (!g_state.empty_tuple || !g_state.empty_bytes) return nullptr;
    g_state.function_type = fetch_shared_type();
    if (!g_state.function_type) return nullptr;
    if (build_core_names() < 0 || build_name_table() < 0) return nullptr;
    g_state.one = PyLong_FromLong(1);
    if (!g_state.one) return nullptr;

    g_missing = PyObject_CallObject(reinterpret_cast<PyObject *>(&PyBaseObject_Type), nullptr);
    if (!g_missing) return nullptr;
    Py_INCREF(g_missing);
    if (PyModule_AddObject(module.get(), "MISSING", g_missing) < 0) return nullptr;
    if (add_type(module.get(), &NullCallType, "NullCall") < 0 ||
        add_type(module.get(), &RecurseType, "Recurse") < 0 || add_type(module.get(), &SeqOnlyType, "SeqOnly") < 0 ||
        add_type(module.get(), &SeqBaseType, "SeqBase") < 0 ||
        add_type(module.get(), &SeqNoLenType, "SeqNoLen") < 0)
        return nullptr;
    Py_INCREF(reinterpret_cast<PyObject *>(g_state.function_type));
    if (PyModule_AddObject(module.get(), "FunctionType", reinterpret_cast<PyObject *>(g_state.function_type)) < 0)
        return nullptr;
    return module.release();
}
