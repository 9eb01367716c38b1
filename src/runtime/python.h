// The seam to the interpreter: where its versions differ, and every private or layout-dependent part of its
// interface that the module uses, each with why it is needed and on which versions; besides these only the
// call protocol (callable/call_protocol.h) and the recursion budget (callable/recursion_budget.h) reach into
// the interpreter. Every function keeps the code that CPython 3.7, the reference interpreter, runs under its
// first branch; later versions get what their headers offer for the same purpose.
//
// First the newer interfaces, backfilled for the versions that lack them: each carries the name of the
// interface it stands for and answers what that answers (a new reference where it gives one). Then, in
// namespace compat, what has no public interface on some version.
#pragma once
#include <Python.h>
#include <frameobject.h>
#if PY_VERSION_HEX < 0x030B0000
#include <longintrepr.h>
#endif

#include <climits>
#include <cstdint>

// ---- newer interfaces, backfilled -----------------------------------------------------------------------

#if PY_VERSION_HEX < 0x03080000
// 3.8: the mark a vectorcall caller may set on the count to say that args[-1] is free.
#define PY_VECTORCALL_ARGUMENTS_OFFSET (static_cast<size_t>(1) << (8 * sizeof(size_t) - 1))
inline Py_ssize_t PyVectorcall_NARGS(size_t nargsf) noexcept {
    return static_cast<Py_ssize_t>(nargsf & ~PY_VECTORCALL_ARGUMENTS_OFFSET);
}
#endif

#if PY_VERSION_HEX < 0x03090000
// 3.9: callable(*args, **dict(zip(kwnames, args[nargs:]))) from a vector, as the interpreter calls with
// keywords. 3.7 has its private fast call; 3.8 has vectorcall under a provisional name.
inline PyObject *PyObject_Vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf,
                                     PyObject *kwnames) noexcept {
#if PY_VERSION_HEX < 0x03080000
    return _PyObject_FastCallKeywords(callable, const_cast<PyObject **>(args), PyVectorcall_NARGS(nargsf), kwnames);
#else
    return _PyObject_Vectorcall(callable, args, nargsf, kwnames);
#endif
}
#endif

#if PY_VERSION_HEX < 0x030A0000
// 3.10.
inline PyObject *Py_NewRef(PyObject *obj) noexcept {
    Py_INCREF(obj);
    return obj;
}
inline PyObject *Py_XNewRef(PyObject *obj) noexcept {
    Py_XINCREF(obj);
    return obj;
}
#endif

#if PY_VERSION_HEX < 0x030D0000
// 3.13: the thread state of the running thread, or null when it has none; without the fatal error of
// PyThreadState_Get.
inline PyThreadState *PyThreadState_GetUnchecked() noexcept { return _PyThreadState_UncheckedGet(); }

// 3.13: d[key] of an exact dict as a new reference in *result: 1 found, 0 absent, -1 with an exception.
inline int PyDict_GetItemRef(PyObject *dict, PyObject *key, PyObject **result) noexcept {
    *result = PyDict_GetItemWithError(dict, key);
    if (*result) {
        Py_INCREF(*result);
        return 1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

// 3.13: the sys.modules entry under `name`, made when there is none, as a new reference.
inline PyObject *PyImport_AddModuleRef(const char *name) noexcept {
    PyObject *module = PyImport_AddModule(name);
    Py_XINCREF(module);
    return module;
}

// 3.13: obj.name as a new reference in *result: 1 found, 0 absent (an AttributeError, which is not raised
// where the generic attribute fetch can tell absence without it), -1 with another exception.
inline int PyObject_GetOptionalAttr(PyObject *obj, PyObject *name, PyObject **result) noexcept {
    getattrofunc getattro = Py_TYPE(obj)->tp_getattro;
    if (getattro == PyObject_GenericGetAttr) {
        // The generic fetch's private variant that suppresses the AttributeError (3.7 to 3.12).
        *result = _PyObject_GenericGetAttrWithDict(obj, name, nullptr, 1);
    } else {
        *result = getattro ? getattro(obj, name) : PyObject_GetAttr(obj, name);
        if (!*result && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
    }
    if (*result) return 1;
    return PyErr_Occurred() ? -1 : 0;
}

// 3.13: the signature of a METH_FASTCALL | METH_KEYWORDS function.
typedef _PyCFunctionFastWithKeywords PyCFunctionFastWithKeywords;
#endif

#if PY_VERSION_HEX < 0x030F0000
// 3.15: a str's hash as cached in the object, or -1 while it has none, read from the str's header as the
// interface reads it: on a free-threaded build another thread may be storing it, with a relaxed atomic store.
inline Py_hash_t PyUnstable_Unicode_GET_CACHED_HASH(PyObject *str) noexcept {
#ifdef Py_GIL_DISABLED
    return _Py_atomic_load_ssize_relaxed(&reinterpret_cast<PyASCIIObject *>(str)->hash);
#else
    return reinterpret_cast<PyASCIIObject *>(str)->hash;
#endif
}
#endif

namespace vostrel {
namespace compat {

// ---- builds -------------------------------------------------------------------------------------------

// A free-threaded build (3.13t on): Python threads run in parallel, and every object another thread can
// reach may change between any two instructions. The module declares that it runs without the GIL, and
// guards what threads share (runtime/lock.h); a cache that cannot be made safe cheaply is off there.
#ifdef Py_GIL_DISABLED
constexpr bool kFreeThreaded = true;
#define VOSTREL_MODULE_GIL_SLOT {Py_mod_gil, Py_MOD_GIL_NOT_USED},
// The same declaration for a module made by single-phase initialisation.
inline int declare_gil_not_used(PyObject *module) noexcept { return PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED); }
#else
constexpr bool kFreeThreaded = false;
#define VOSTREL_MODULE_GIL_SLOT
inline int declare_gil_not_used(PyObject *) noexcept { return 0; }
#endif

// From 3.11 Python frames no longer nest native frames: a recursion through the module on a stack of its own
// (makecontext, a fiber), which the platform's thread bounds do not cover, would then run on unchecked by
// Python's recursion limit. There the module bounds its levels on such a stack itself (runtime/native_stack.h).
constexpr bool kBoundForeignStacks = PY_VERSION_HEX >= 0x030B0000;

// ---- functions ---------------------------------------------------------------------------------------

// From 3.14 a function's annotations are made on demand by its __annotate__ (PEP 649), which functools.wraps
// copies instead of __annotations__ and annotationlib calls: method objects carry one there too. The name of
// that attribute, or null before 3.14, where a table of attributes ends at it.
constexpr const char *kFunctionAnnotateName = PY_VERSION_HEX >= 0x030E0000 ? "__annotate__" : nullptr;

// The definition of a built-in function, or of an object laid out as one (the module's method objects pin
// their layout to it, callable/method_object.cpp), and the object its function is called with: null for a
// static method, as the interpreter passes it. PyCFunction_GET_FLAGS and PyCFunction_GET_SELF read the same
// fields, but from 3.11 a debug build asserts there that the object is a built-in function, which a method
// object is not.
inline PyMethodDef *builtin_definition(PyObject *function) noexcept {
    return reinterpret_cast<PyCFunctionObject *>(function)->m_ml;
}
inline PyObject *builtin_self(PyObject *function) noexcept {
    auto *record = reinterpret_cast<PyCFunctionObject *>(function);
    return (record->m_ml->ml_flags & METH_STATIC) ? nullptr : record->m_self;
}

// From 3.10 a function keeps the builtins of the globals it was defined in (its __builtins__ then), and its
// frames see those whatever the module's __builtins__ becomes later; up to 3.9 each frame reads them anew.
constexpr bool kFunctionsKeepBuiltins = PY_VERSION_HEX >= 0x030A0000;

// From 3.8 a method fetch's probe of the instance dictionary lets a lookup error through (a colliding key's
// __eq__ that raises); 3.7 reads that dictionary with PyDict_GetItem, which swallows it.
constexpr bool kMethodProbeRaises = PY_VERSION_HEX >= 0x03080000;

// From 3.13 an import that finds its module in sys.modules fails when the lookup of the module's __spec__
// raises anything but AttributeError; up to 3.12 the error is dropped and the module taken as it is.
constexpr bool kImportSpecLookupRaises = PY_VERSION_HEX >= 0x030D0000;

// On a free-threaded build from 3.14 an object whose references many threads take (a function in a class
// dictionary) can have them counted in a deferred way, as the interpreter counts its functions': its
// lookups then write no shared reference count, which threads calling the same method would contend for.
// Elsewhere a no-op.
inline void defer_reference_counts(PyObject *obj) noexcept {
#if PY_VERSION_HEX >= 0x030E0000 && defined(Py_GIL_DISABLED)
    PyUnstable_Object_EnableDeferredRefcount(obj);
#else
    (void)obj;
#endif
}

// ---- lookups -------------------------------------------------------------------------------------------

// type.__mro__'s first definition of `name` as a new reference, or null (without an exception) when there is
// none. The interpreter's own lookup through its method cache; 3.13 answers a new reference itself (another
// thread may drop the entry of a borrowed one), before it the reference is taken at once.
inline PyObject *type_lookup_ref(PyTypeObject *type, PyObject *name) noexcept {
#if PY_VERSION_HEX < 0x030D0000
    PyObject *found = _PyType_Lookup(type, name);
    Py_XINCREF(found);
    return found;
#else
    return _PyType_LookupRef(type, name);
#endif
}

// d[key] of an exact dict for a str key whose hash is cached, as PyDict_GetItemRef answers it. Up to 3.12 the
// private lookup with a known hash skips the hash's reading; from 3.13 the public lookup reads the str's
// cached hash as quickly.
inline int dict_get_item_ref_known_hash(PyObject *dict, PyObject *key, PyObject **result) noexcept {
#if PY_VERSION_HEX < 0x030D0000
    *result = _PyDict_GetItem_KnownHash(dict, key, PyUnstable_Unicode_GET_CACHED_HASH(key));
    if (*result) {
        Py_INCREF(*result);
        return 1;
    }
    return PyErr_Occurred() ? -1 : 0;
#else
    return PyDict_GetItemRef(dict, key, result);
#endif
}

// The address of obj's instance dictionary slot, or null for a type without one: the module's own method
// fetch reads the dictionary through it, up to 3.10 (call_protocol::kMethodFetch), and so does the lookup of
// the native-position switch in the runtime-support module. The usual positive offset is read inline; a
// negative one (a variable-sized object) through the interpreter's private helper.
inline PyObject **instance_dict_slot(PyObject *obj, PyTypeObject *type) noexcept {
    Py_ssize_t offset = type->tp_dictoffset;
    if (offset > 0) return reinterpret_cast<PyObject **>(reinterpret_cast<char *>(obj) + offset);
    if (offset == 0) return nullptr;
    return _PyObject_GetDictPtr(obj);
}

// list[index] of an exact list as a new reference, or null (without an exception) past its end. With the GIL
// the item is read in place; on a free-threaded build another thread may shrink the list or drop the item
// meanwhile, and the interpreter's own read (3.13) takes it under the list's lock.
inline PyObject *list_item_ref(PyObject *list, Py_ssize_t index) noexcept {
#ifdef Py_GIL_DISABLED
    if (index >= PyList_GET_SIZE(list)) return nullptr;
    PyObject *item = PyList_GetItemRef(list, index);
    if (!item) PyErr_Clear();  // an IndexError: another thread shortened the list
    return item;
#else
    if (index >= PyList_GET_SIZE(list)) return nullptr;
    return Py_NewRef(PyList_GET_ITEM(list, index));
#endif
}

// Whether an exact dict is a split table, an instance dictionary sharing its keys with its class: such a
// table holds exact str keys only (the interpreter turns it into a combined one before any other key goes in).
inline bool dict_is_split(PyObject *dict) noexcept { return reinterpret_cast<PyDictObject *>(dict)->ma_values != nullptr; }

// ---- vector calls --------------------------------------------------------------------------------------

// f(*args) of a Python function, a built-in function or a method descriptor with a vector of arguments.
// 3.7 has a private fast call per kind, which PyObject_Vectorcall would reach only through its dispatch; from
// 3.8 each of those types carries its vectorcall entry, which builds the Python frame (or the built-in's
// arguments) straight from the vector.
inline PyObject *call_python_function(PyObject *function, PyObject *const *args, Py_ssize_t nargs) noexcept {
#if PY_VERSION_HEX < 0x03080000
    return _PyFunction_FastCallKeywords(function, const_cast<PyObject **>(args), nargs, nullptr);
#else
    return PyObject_Vectorcall(function, args, static_cast<size_t>(nargs), nullptr);
#endif
}

inline PyObject *call_builtin_function(PyObject *function, PyObject *const *args, Py_ssize_t nargs) noexcept {
#if PY_VERSION_HEX < 0x03080000
    return _PyCFunction_FastCallKeywords(function, const_cast<PyObject **>(args), nargs, nullptr);
#else
    return call_python_function(function, args, nargs);
#endif
}

inline PyObject *call_method_descriptor(PyObject *descr, PyObject *const *args, Py_ssize_t nargs) noexcept {
#if PY_VERSION_HEX < 0x03080000
    return _PyMethodDescr_FastCallKeywords(descr, const_cast<PyObject **>(args), nargs, nullptr);
#else
    return call_python_function(descr, args, nargs);
#endif
}

// ---- dictionaries --------------------------------------------------------------------------------------

// Whether a dictionary's version tag tells that it is unchanged: 3.7 to 3.11, where every change moves it;
// 3.12 deprecates it (runtime/cached_lookup.h says what stands in for it).
#if PY_VERSION_HEX < 0x030C0000
constexpr bool kDictVersionTags = true;
inline uint64_t dict_version(PyObject *dict) noexcept { return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag; }
#else
constexpr bool kDictVersionTags = false;
inline uint64_t dict_version(PyObject *) noexcept { return 0; }
#endif

// d[key] = value for an exact dict and a str key whose hash is cached. Up to 3.12 the private store with a
// known hash; 3.13 no longer exports it, and the str's cached hash makes the plain store as quick.
inline int dict_set_item_known_hash(PyObject *dict, PyObject *key, PyObject *value) noexcept {
#if PY_VERSION_HEX < 0x030D0000
    return _PyDict_SetItem_KnownHash(dict, key, value, PyUnstable_Unicode_GET_CACHED_HASH(key));
#else
    return PyDict_SetItem(dict, key, value);
#endif
}

// ---- integers -----------------------------------------------------------------------------------------

// `a != b` for two exact ints without the generic comparison: 1 or 0, or -1 when this representation does
// not answer it cheaply. Up to 3.11 a normalised int is its signed digit count and its digits, so any two
// are told apart by those. From 3.12 the representation is the interpreter's own; its compact values (one
// digit) are read through the interface it offers for them.
#if PY_VERSION_HEX < 0x030C0000
inline int exact_ints_differ(PyObject *a, PyObject *b) noexcept {
    Py_ssize_t size = Py_SIZE(a);
    if (Py_SIZE(b) != size) return 1;
    const digit *da = reinterpret_cast<PyLongObject *>(a)->ob_digit;
    const digit *db = reinterpret_cast<PyLongObject *>(b)->ob_digit;
    for (Py_ssize_t i = size < 0 ? -size : size; i-- > 0;)
        if (da[i] != db[i]) return 1;
    return 0;
}
#else
inline int exact_ints_differ(PyObject *a, PyObject *b) noexcept {
    auto *la = reinterpret_cast<PyLongObject *>(a);
    auto *lb = reinterpret_cast<PyLongObject *>(b);
    if (!PyUnstable_Long_IsCompact(la) || !PyUnstable_Long_IsCompact(lb)) return -1;
    return PyUnstable_Long_CompactValue(la) != PyUnstable_Long_CompactValue(lb);
}
#endif

// ---- messages -----------------------------------------------------------------------------------------

// The AttributeError of a failed obj.name, for an obj of class `type`, in the interpreter's own wording, which
// cuts the type name at 50 characters up to 3.11 and at 100 from 3.12.
inline void raise_missing_attribute(PyTypeObject *type, PyObject *name) noexcept {
#if PY_VERSION_HEX < 0x030C0000
    PyErr_Format(PyExc_AttributeError, "'%.50s' object has no attribute '%U'", type->tp_name, name);
#else
    PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'", type->tp_name, name);
#endif
}

// From 3.10 the interpreter's attribute fetch (PyObject_GetAttr) gives an AttributeError the object and the
// name it was fetched for (its `obj` and `name`, which drive the "Did you mean" hint); the module's fetches
// call the type's slot directly and add them the same way. From 3.12 an error that has them already keeps them.
inline void set_attribute_error_context(PyObject *obj, PyObject *name) noexcept {
#if PY_VERSION_HEX >= 0x030A0000
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value && PyErr_GivenExceptionMatches(value, PyExc_AttributeError)) {
        bool augment = true;
#if PY_VERSION_HEX >= 0x030C0000
        auto *error = reinterpret_cast<PyAttributeErrorObject *>(value);  // its fields, public since 3.10
        augment = !error->name && !error->obj;
#endif
        if (augment &&
            (PyObject_SetAttrString(value, "name", name) < 0 || PyObject_SetAttrString(value, "obj", obj) < 0)) {
            // The interpreter lets the error of the failed store stand.
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(traceback);
            return;
        }
    }
    PyErr_Restore(type, value, traceback);
#else
    (void)obj;
    (void)name;
#endif
}

// ---- compiling -----------------------------------------------------------------------------------------

// Whether the Python frame that is current carries compiler flags of future imports, which the interpreter's
// eval and compile merge into what they compile.
inline bool current_frame_has_future_flags() noexcept {
    PyCompilerFlags flags;
    flags.cf_flags = 0;
#if PY_VERSION_HEX >= 0x03080000
    flags.cf_feature_version = PY_MINOR_VERSION;
#endif
    return PyEval_MergeCompilerFlags(&flags) && (flags.cf_flags & PyCF_MASK);
}

// 3.7: whether the thread's current Python frame is running a comparison instruction (`a == b`, `x in seq`),
// whose class slots reach a method object through a bound method of it (callable/recursion_budget.h). Reads
// the frame's last instruction, which 3.7's frame objects keep in public fields.
inline bool current_frame_compares(PyThreadState *tstate) noexcept {
#if PY_VERSION_HEX < 0x03080000
    PyFrameObject *frame = tstate->frame;
    if (!frame || frame->f_lasti < 0) return false;
    PyObject *code = frame->f_code->co_code;
    if (!PyBytes_Check(code) || frame->f_lasti >= PyBytes_GET_SIZE(code)) return false;
    constexpr unsigned char kCompareOp = 107;  // COMPARE_OP of 3.7's instruction set
    return static_cast<unsigned char>(PyBytes_AS_STRING(code)[frame->f_lasti]) == kCompareOp;
#else
    (void)tstate;
    return false;
#endif
}

// The code object of an expression, compiled as eval compiles a text of its own, with the given flags only.
inline PyObject *compile_expression(const char *text, int flags) noexcept {
    PyCompilerFlags compiler_flags;
    compiler_flags.cf_flags = flags;
#if PY_VERSION_HEX >= 0x03080000
    compiler_flags.cf_feature_version = PY_MINOR_VERSION;
#endif
    return Py_CompileStringExFlags(text, "<string>", Py_eval_input, &compiler_flags, -1);
}

// ---- imports -------------------------------------------------------------------------------------------

// The sys.modules entry under `name` as it stands (a new reference, or null, with an exception only when the
// lookup itself failed). From 3.9 PyImport_GetModule waits for a module that another thread is still
// initialising; this reads the entry without waiting, as 3.7's PyImport_GetModule does.
inline PyObject *get_module_entry(PyObject *name) noexcept {
#if PY_VERSION_HEX < 0x03090000
    return PyImport_GetModule(name);
#else
    PyObject *modules = PyImport_GetModuleDict();
    if (!modules) {
        PyErr_SetString(PyExc_RuntimeError, "unable to get sys.modules");
        return nullptr;
    }
    Py_INCREF(modules);
    PyObject *entry;
    if (PyDict_CheckExact(modules)) {
        PyDict_GetItemRef(modules, name, &entry);
    } else {
        entry = PyObject_GetItem(modules, name);
        if (!entry && PyErr_ExceptionMatches(PyExc_KeyError)) PyErr_Clear();
    }
    Py_DECREF(modules);
    return entry;
#endif
}

// ---- code objects and frames ---------------------------------------------------------------------------

// A code object without byte code, line table (and, from 3.11, exception table): `empty_bytes` stands for
// each. 3.11 adds the qualified name and the exception table to the constructor (3.12 renames it);
// `qualname` is unused before 3.11.
inline PyCodeObject *new_code(int argcount, int kwonlyargcount, int nlocals, int stacksize, int flags,
                              PyObject *code, PyObject *consts, PyObject *names, PyObject *varnames,
                              PyObject *freevars, PyObject *cellvars, PyObject *filename, PyObject *name,
                              PyObject *qualname, int firstlineno, PyObject *empty_bytes) noexcept {
#if PY_VERSION_HEX < 0x030B0000
    (void)qualname;
    return PyCode_New(argcount, kwonlyargcount, nlocals, stacksize, flags, code, consts, names, varnames,
                      freevars, cellvars, filename, name, firstlineno, empty_bytes);
#elif PY_VERSION_HEX < 0x030C0000
    return PyCode_New(argcount, kwonlyargcount, nlocals, stacksize, flags, code, consts, names, varnames,
                      freevars, cellvars, filename, name, qualname, firstlineno, empty_bytes, empty_bytes);
#else
    return PyUnstable_Code_New(argcount, kwonlyargcount, nlocals, stacksize, flags, code, consts, names,
                               varnames, freevars, cellvars, filename, name, qualname, firstlineno, empty_bytes,
                               empty_bytes);
#endif
}

// The code object of a traceback entry at `line`. Up to 3.10 an empty code object will do, its frame taking
// the line (set_frame_line). From 3.11 the line of an entry comes from the code's line table at the frame's
// instruction; the interpreter's own empty code object carries an instruction that its table puts on the
// code's first line, which is what an entry needs.
inline PyCodeObject *new_traceback_code(PyObject *empty_bytes, PyObject *empty_tuple, PyObject *file,
                                        PyObject *name, int line) noexcept {
#if PY_VERSION_HEX < 0x030B0000
    return PyCode_New(0, 0, 0, 0, 0, empty_bytes, empty_tuple, empty_tuple, empty_tuple, empty_tuple,
                      empty_tuple, file, name, line, empty_bytes);
#else
    (void)empty_bytes;
    (void)empty_tuple;
    const char *file_text = PyUnicode_AsUTF8(file);
    const char *name_text = file_text ? PyUnicode_AsUTF8(name) : nullptr;
    return name_text ? PyCode_NewEmpty(file_text, name_text, line) : nullptr;
#endif
}

// The line a frame made for a traceback entry reports. From 3.11 frames are opaque and the line is the
// code's (new_traceback_code).
inline void set_frame_line(PyFrameObject *frame, int line) noexcept {
#if PY_VERSION_HEX < 0x030B0000
    frame->f_lineno = line;
#else
    (void)frame;
    (void)line;
#endif
}

}  // namespace compat
}  // namespace vostrel
