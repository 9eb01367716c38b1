// The one place where interpreter versions differ. Every function here keeps the code that CPython 3.7, the
// reference interpreter, runs under its first branch; later versions get what their headers offer for the
// same purpose. No other file of the module tests the interpreter's version.
//
// The method-object record is 3.7's on every version. Its call contract is 3.7's up to 3.8; from 3.9 the
// interpreter calls the fast entry itself (see "the method-object type's call protocol"), and the shared type
// registers under a name of its own there, so that builds of two kinds never share one type.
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

// ---- recursion guard ----------------------------------------------------------------------------------
//
// One guarded native call counts as one Python call: the budget is the thread's Python recursion limit
// (sys.setrecursionlimit), shared with the Python frames on the same stack, so that a chain of calls through
// the module ends where the same chain in Python ends.

#if PY_VERSION_HEX < 0x03090000
// 3.7, 3.8: the interpreter's own macro test on a thread state already in hand.
#ifdef USE_STACKCHECK
inline bool enter_call(PyThreadState *, const char *where) noexcept { return Py_EnterRecursiveCall(where) != 0; }
inline void leave_call(PyThreadState *) noexcept { Py_LeaveRecursiveCall(); }
#else
inline bool enter_call(PyThreadState *tstate, const char *where) noexcept {
    return ++tstate->recursion_depth > _Py_CheckRecursionLimit && _Py_CheckRecursiveCall(where) != 0;
}
inline void leave_call(PyThreadState *tstate) noexcept {
    if (--tstate->recursion_depth < _Py_RecursionLimitLowerWaterMark(_Py_CheckRecursionLimit)) tstate->overflowed = 0;
}
#endif
#elif PY_VERSION_HEX < 0x030C0000
// 3.9 to 3.11: the limit lives in internal state; the exported functions count against it (3.11 with the same
// counter that its Python frames use).
inline bool enter_call(PyThreadState *, const char *where) noexcept { return Py_EnterRecursiveCall(where) != 0; }
inline void leave_call(PyThreadState *) noexcept { Py_LeaveRecursiveCall(); }
#else
// 3.12 on: Py_EnterRecursiveCall counts against a fixed budget of native calls that ignores
// sys.setrecursionlimit, while Python frames count against the thread's Python budget. Guarded calls are
// counted against the Python budget, with the interpreter's headroom for handling the error.
bool recursion_overflow(PyThreadState *tstate, const char *where) noexcept;
inline bool enter_call(PyThreadState *tstate, const char *where) noexcept {
    return tstate->py_recursion_remaining-- <= 0 && recursion_overflow(tstate, where);
}
inline void leave_call(PyThreadState *tstate) noexcept { tstate->py_recursion_remaining++; }
#endif

// What a method object's call slot gives back of the recursion budget while it runs: the unit that the
// interpreter's generic call took to enter it, where that makes a call through a bound method cost more than
// a Python function's one unit (its frame). On 3.7 a bound method's own call slot is guarded as well, so such
// a call passes two guards; from 3.8 a bound method calls on through vectorcall without a guard of its own,
// and there is nothing to give back.
inline void refund_call_unit(PyThreadState *tstate) noexcept {
#if PY_VERSION_HEX < 0x03080000
    --tstate->recursion_depth;
#else
    (void)tstate;
#endif
}

inline void restore_call_unit(PyThreadState *tstate) noexcept {
#if PY_VERSION_HEX < 0x03080000
    ++tstate->recursion_depth;
#else
    (void)tstate;
#endif
}

// The call slot of the method-object type, given its generic call. Up to 3.11 the interpreter counts each
// generic call of a method object against the recursion limit itself. From 3.12 it counts such calls only
// against its native budget, which sys.setrecursionlimit does not move; there a method object's fast entry
// counts itself (fast_entry_slot below) and the slot adds the guard above for one without, so that chains of
// method objects calling each other through the interpreter (comparisons, say) end where the same chain of
// Python functions ends.
#if PY_VERSION_HEX < 0x030C0000
template <ternaryfunc call>
constexpr ternaryfunc method_call_slot() noexcept {
    return call;
}
#else
PyObject *counted_method_call(ternaryfunc call, PyObject *callable, PyObject *args, PyObject *kwargs) noexcept;
template <ternaryfunc call>
PyObject *counted_call(PyObject *callable, PyObject *args, PyObject *kwargs) {
    return counted_method_call(call, callable, args, kwargs);
}
template <ternaryfunc call>
constexpr ternaryfunc method_call_slot() noexcept {
    return counted_call<call>;
}
#endif

// ---- the method-object type's call protocol ------------------------------------------------------------
//
// On 3.7 the interpreter reaches a method object through its call slot, and obj.method(...) makes a bound
// method first. From 3.9 the type offers vectorcall: the fast entry sits where a built-in function keeps its
// vectorcall entry, so the interpreter calls it straight from the vector of a call, and the type is flagged
// as a method descriptor, so obj.method(...) loads the method object and calls it with obj in front, with no
// bound method. The call slot stays for every caller that uses it. 3.8 has vectorcall provisionally: it
// unpacks the ** dictionary of f(**d) for an entry unchecked, and in a way that a finaliser emptying the
// dictionary at the unpacking's allocation turns into a crash; there the type is a method descriptor only,
// reached through its call slot as on 3.7, which makes the obj.method(...) of the interpreter's own calls
// free of the bound method, and keeps the 3.7 call contract and the type's name.
using VectorEntry = PyObject *(*)(PyObject *callable, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

#if PY_VERSION_HEX < 0x03090000
constexpr const char *kSharedTypeName = "_norvath_3_0a7.norvath_function_or_method";
#if PY_VERSION_HEX < 0x03080000
constexpr unsigned long kMethodTypeCallFlags = 0;
#else
constexpr unsigned long kMethodTypeCallFlags = Py_TPFLAGS_METHOD_DESCRIPTOR;
#endif
inline void set_vectorcall_offset(PyTypeObject &, Py_ssize_t) noexcept {}
#else
constexpr const char *kSharedTypeName = "_norvath_3_0a7.norvath_function_or_method_vectorcall";
constexpr unsigned long kMethodTypeCallFlags = Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
inline void set_vectorcall_offset(PyTypeObject &type, Py_ssize_t offset) noexcept {
    type.tp_vectorcall_offset = offset;
}
#endif

// The positional count of a vector: a vectorcall caller may set the top bit to say that args[-1] is free.
inline Py_ssize_t vector_count(Py_ssize_t nargsf) noexcept {
    return static_cast<Py_ssize_t>(static_cast<size_t>(nargsf) &
                                   ~(static_cast<size_t>(1) << (sizeof(size_t) * CHAR_BIT - 1)));
}

// The fast entry a method object carries. Until 3.11 every caller that can loop (the module's own calls,
// the interpreter's comparisons and generic calls) guards it. From 3.12 the interpreter calls it through
// vectorcall counting only its fixed native budget, so the entry enters the guard itself, and the module's
// own calls of it add none.
#if PY_VERSION_HEX < 0x030C0000
template <VectorEntry entry>
constexpr VectorEntry fast_entry_slot() noexcept {
    return entry;
}
inline PyObject *call_fast_entry(VectorEntry entry, PyObject *callable, PyObject *const *args,
                                 Py_ssize_t nargs) noexcept {
    PyThreadState *tstate = _PyThreadState_UncheckedGet();
    if (enter_call(tstate, " while calling a Python object")) return nullptr;
    PyObject *result = entry(callable, args, nargs, nullptr);
    leave_call(tstate);
    return result;
}
#else
template <VectorEntry entry>
PyObject *counted_entry(PyObject *callable, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
    PyThreadState *tstate = _PyThreadState_UncheckedGet();
    if (enter_call(tstate, " while calling a Python object")) return nullptr;
    PyObject *result = entry(callable, args, nargs, kwnames);
    leave_call(tstate);
    return result;
}
template <VectorEntry entry>
constexpr VectorEntry fast_entry_slot() noexcept {
    return counted_entry<entry>;
}
inline PyObject *call_fast_entry(VectorEntry entry, PyObject *callable, PyObject *const *args,
                                 Py_ssize_t nargs) noexcept {
    return entry(callable, args, nargs, nullptr);
}
#endif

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

// ---- method calls -------------------------------------------------------------------------------------

// How the bodies' obj.name(...) fetches the method. From 3.11 an instance keeps its attributes inline, with
// no dictionary, until something asks for the dictionary's address, as the module's own fetch through the
// dictionary pointer would; from then on it holds them in a dictionary for good, which every later attribute
// access of Python code pays for. The interpreter's own fetch reads the inline attributes where they are,
// makes no bound method either, and words a missing method as the attribute fetch `obj.name` does. 3.11 and
// 3.12 export that fetch, and the module calls what it found as it calls anything else; 3.13 keeps it
// internal, and there the interpreter's method call does fetch and call together (its fast entries count
// themselves against the recursion limit, so the call needs no guard of the module's).
enum class MethodFetch { module, interpreter, interpreter_call };

#if PY_VERSION_HEX < 0x030B0000
constexpr MethodFetch kMethodFetch = MethodFetch::module;
#elif PY_VERSION_HEX < 0x030D0000
constexpr MethodFetch kMethodFetch = MethodFetch::interpreter;
#else
constexpr MethodFetch kMethodFetch = MethodFetch::interpreter_call;
#endif

// obj.name as the interpreter fetches a method: 1 when *method (a new reference) is to be called with obj in
// front, else 0, with *method null after a failure.
inline int fetch_method(PyObject *obj, PyObject *name, PyObject **method) noexcept {
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030D0000
    *method = nullptr;
    return _PyObject_GetMethod(obj, name, method);
#else
    (void)obj;
    (void)name;
    *method = nullptr;
    PyErr_SetString(PyExc_SystemError, "the interpreter's method fetch is not used on this version");
    return 0;
#endif
}

// args[0].name(*args[1:nargs], **kwnames) through the interpreter's method call (3.9 on).
inline PyObject *call_method_by_name(PyObject *name, PyObject *const *args, size_t nargs,
                                     PyObject *kwnames) noexcept {
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_VectorcallMethod(name, args, nargs, kwnames);
#else
    (void)name;
    (void)args;
    (void)nargs;
    (void)kwnames;
    PyErr_SetString(PyExc_SystemError, "the interpreter's method call is not used on this version");
    return nullptr;
#endif
}

// ---- dictionaries --------------------------------------------------------------------------------------

// A number that changes whenever the dictionary changes, for caches of what was found in it. 3.7 to 3.11:
// the dictionary's version tag. 3.12 deprecates the tag; there a dictionary watcher counts the changes of
// each dictionary asked about (the module's globals, the runtime-support module's dictionary).
#if PY_VERSION_HEX < 0x030C0000
inline uint64_t dict_version(PyObject *dict) noexcept { return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag; }
#else
uint64_t dict_version(PyObject *dict) noexcept;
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

// The AttributeError of a failed obj.name in the interpreter's own wording, which cuts the type name at 50
// characters up to 3.11 and at 100 from 3.12.
inline void raise_missing_attribute(PyObject *obj, PyObject *name) noexcept {
#if PY_VERSION_HEX < 0x030C0000
    PyErr_Format(PyExc_AttributeError, "'%.50s' object has no attribute '%U'", Py_TYPE(obj)->tp_name, name);
#else
    PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'", Py_TYPE(obj)->tp_name, name);
#endif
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
