// Where interpreter versions differ, besides the call protocol (callable/call_protocol.h). Every function here
// keeps the code that CPython 3.7, the reference interpreter, runs under its first branch; later versions get
// what their headers offer for the same purpose.
#pragma once
#include <Python.h>
#include <frameobject.h>
#if PY_VERSION_HEX < 0x030B0000
#include <longintrepr.h>
#endif

#include <climits>
#include <cstdint>

namespace vostrel {
namespace compat {

// ---- vector calls --------------------------------------------------------------------------------------

// callable(*args, **dict(zip(kwnames, args[nargs:]))) from a vector, as the interpreter calls with keywords:
// 3.7 through its private fast call, from 3.8 through vectorcall.
inline PyObject *call_with_keyword_names(PyObject *callable, PyObject *const *args, Py_ssize_t nargs,
                                        PyObject *kwnames) noexcept {
#if PY_VERSION_HEX < 0x03080000
    return _PyObject_FastCallKeywords(callable, const_cast<PyObject **>(args), nargs, kwnames);
#elif PY_VERSION_HEX < 0x03090000
    return _PyObject_Vectorcall(callable, args, static_cast<size_t>(nargs), kwnames);
#else
    return PyObject_Vectorcall(callable, args, static_cast<size_t>(nargs), kwnames);
#endif
}

// f(*args) of a Python function, a built-in function or a method descriptor with a vector of arguments.
// 3.7 has a private fast call per kind; from 3.8 each of those types carries its vectorcall entry, which
// builds the Python frame (or the built-in's arguments) straight from the vector.
inline PyObject *call_python_function(PyObject *function, PyObject *const *args, Py_ssize_t nargs) noexcept {
#if PY_VERSION_HEX < 0x03080000
    return _PyFunction_FastCallKeywords(function, const_cast<PyObject **>(args), nargs, nullptr);
#else
    return call_with_keyword_names(function, args, nargs, nullptr);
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

// Caches of what a lookup found in a dictionary (the module's globals, the runtime-support module's
// dictionary) stay valid while the dictionary is unchanged. 3.7 to 3.11 tell that by the dictionary's version
// tag, which every change moves; the cached value is borrowed, since the dictionary holds it while the tag
// stands. 3.12 deprecates the tag. Dictionary watchers could stand in for it, but other native code can drop
// a dictionary's watch, and a cache resting on it would then hand out what the dictionary no longer holds:
// there each lookup reads the dictionary, and caches keep nothing.
#if PY_VERSION_HEX < 0x030C0000
constexpr bool kDictVersionTags = true;
inline uint64_t dict_version(PyObject *dict) noexcept { return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag; }
#else
constexpr bool kDictVersionTags = false;
inline uint64_t dict_version(PyObject *) noexcept { return 0; }
#endif

// d[key] = value for an exact dict and a str key whose hash is already computed. 3.13 no longer exports
// the variant with a known hash; the str's cached hash makes the plain store as quick.
inline int dict_set_item_known_hash(PyObject *dict, PyObject *key, PyObject *value, Py_hash_t hash) noexcept {
#if PY_VERSION_HEX < 0x030D0000
    return _PyDict_SetItem_KnownHash(dict, key, value, hash);
#else
    (void)hash;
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

// The AttributeError of a failed obj.name, for an obj of class `type`, in the interpreter's own wording, which cuts the type name at 50
// characters up to 3.11 and at 100 from 3.12.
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
        auto *error = reinterpret_cast<PyAttributeErrorObject *>(value);
        augment = !error->name && !error->obj;
#endif
        if (augment && (PyObject_SetAttrString(value, "name", name) < 0 || PyObject_SetAttrString(value, "obj", obj) < 0)) {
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
        entry = PyDict_GetItemWithError(modules, name);
        Py_XINCREF(entry);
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
// instruction, so the code holds an instruction that its table puts on `line`.
#if PY_VERSION_HEX < 0x030B0000
inline PyCodeObject *new_traceback_code(PyObject *empty_bytes, PyObject *empty_tuple, PyObject *file,
                                        PyObject *name, int line) noexcept {
    return PyCode_New(0, 0, 0, 0, 0, empty_bytes, empty_tuple, empty_tuple, empty_tuple, empty_tuple,
                      empty_tuple, file, name, line, empty_bytes);
}
#else
PyCodeObject *new_traceback_code(PyObject *empty_bytes, PyObject *empty_tuple, PyObject *file, PyObject *name,
                                 int line) noexcept;
#endif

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
