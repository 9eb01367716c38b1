// The per-version contract between the method-object type and the interpreter: the type's registered name
// and call flags, where each way into a method object counts its level (the counting itself:
// callable/recursion_budget.h), and how the bodies fetch the methods they call.
#pragma once
#include <Python.h>

#include <cstddef>

#include "callable/recursion_budget.h"
#include "runtime/thread_local.h"

namespace vostrel {
namespace call_protocol {

using VectorEntry = PyObject *(*)(PyObject *callable, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

// ---- the type's call protocol -------------------------------------------------------------------------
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
#if PY_VERSION_HEX < 0x03090000
constexpr const char *kSharedTypeName = "_norvath_3_0a7.norvath_function_or_method";
#if PY_VERSION_HEX < 0x03080000
constexpr unsigned long kMethodTypeCallFlags = 0;
#else
constexpr unsigned long kMethodTypeCallFlags = Py_TPFLAGS_METHOD_DESCRIPTOR;
#endif
constexpr bool kVectorcall = false;
inline void set_vectorcall_offset(PyTypeObject &, Py_ssize_t) noexcept {}
#else
constexpr const char *kSharedTypeName = "_norvath_3_0a7.norvath_function_or_method_vectorcall";
constexpr unsigned long kMethodTypeCallFlags = Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
constexpr bool kVectorcall = true;
inline void set_vectorcall_offset(PyTypeObject &type, Py_ssize_t offset) noexcept {
    type.tp_vectorcall_offset = offset;
}
#endif

// Where each way into a method object is counted.
//
// 3.7 and 3.8: the interpreter's generic call guards every call slot it reaches (the eval loop, map, partial,
// PyObject_Call, the slots of classes), so that guard is the level's unit, and the call slot checks only the
// native stack. An explicit m.__call__(...) goes through the slot's wrapper, which the interpreter calls
// without counting the method object; the wrapper calls the function the slot held when the type was readied,
// and that one counts the level. (On 3.7 the slots of classes reach a method object through a bound method,
// which the interpreter counts too: such a level costs two units where a Python function's costs one. The
// module's own comparisons give the extra unit back (recursion_budget::ComparisonRefund); a slot call that
// Python code makes cannot be told from the call of a bound method, which costs two units for a Python
// function as well.)
//
// From 3.9 nothing the interpreter does counts a vectorcall or a call slot of its own accord: the fast entry
// and the call slot each count the level.
//
// The module's own calls of a method object (fast_call) count the level once, around the plain entry.
template <ternaryfunc call>
PyObject *counted_call(PyObject *callable, PyObject *args, PyObject *kwargs) noexcept {
    PyThreadState *tstate = recursion_budget::current_thread();
    recursion_budget::EnteredLevel entered(tstate, true);
    if (entered.refused()) return nullptr;
    if (recursion_budget::enter_level(tstate)) return nullptr;
    PyObject *result = call(callable, args, kwargs);
    recursion_budget::leave_level(tstate);
    return result;
}

template <ternaryfunc call>
PyObject *stack_checked_call(PyObject *callable, PyObject *args, PyObject *kwargs) noexcept {
    if (recursion_budget::stack_refused()) return nullptr;
    recursion_budget::OutermostComparisonRefund refund;
    return call(callable, args, kwargs);
}

template <VectorEntry entry>
PyObject *counted_entry(PyObject *callable, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
    PyThreadState *tstate = recursion_budget::current_thread();
    recursion_budget::EnteredLevel entered(tstate, recursion_budget::entered_from_native(nargs));
    if (entered.refused()) return nullptr;
    if (recursion_budget::enter_level(tstate)) return nullptr;
    PyObject *result = entry(callable, args, nargs, kwnames);
    recursion_budget::leave_level(tstate);
    return result;
}

// The entry a method object carries in its record (the vectorcall entry from 3.9).
template <VectorEntry entry>
constexpr VectorEntry record_entry() noexcept {
    return kVectorcall ? counted_entry<entry> : entry;
}

// The call of a method object whose record has no entry: from 3.9 it counts the level where an entry would.
template <ternaryfunc call>
constexpr ternaryfunc record_call() noexcept {
    return kVectorcall ? counted_call<call> : call;
}

// The type's call slot as the type is readied with it, which its __call__ wrapper keeps: up to 3.8 the
// interpreter reaches the wrapper without counting the method object, so this slot counts the level; from
// 3.9 the record's entry counts it, and the slot is the same for both.
template <ternaryfunc call>
constexpr ternaryfunc wrapper_call_slot() noexcept {
    return kVectorcall ? call : counted_call<call>;
}

// The type's call slot once the type is readied, which the interpreter calls: up to 3.8 its generic call has
// counted the level, and the slot checks the native stack only.
template <ternaryfunc call>
constexpr ternaryfunc interpreter_call_slot() noexcept {
    return kVectorcall ? call : stack_checked_call<call>;
}

// The module's own call of a method object's plain entry: one level.
inline PyObject *call_plain_entry(VectorEntry entry, PyObject *callable, PyObject *const *args,
                                  Py_ssize_t nargs) noexcept {
    PyThreadState *tstate = recursion_budget::current_thread();
    if (recursion_budget::enter_level(tstate)) return nullptr;
    PyObject *result = entry(callable, args, nargs, nullptr);
    recursion_budget::leave_level(tstate);
    return result;
}

// ---- method calls of the bodies -----------------------------------------------------------------------

// The class of the object a method call of the module's is made on, held for the call: the interpreter's
// method call reads that class again after its instance-dictionary probe, which can run code that moves the
// object to another class and frees the old one. On a free-threaded build holding writes the class's shared
// reference count, which every thread calling methods on objects of that class would contend for; there a
// call whose class a call up the thread's stack holds already takes no hold of its own (a tree of rules of
// one class takes one hold, at its root).
class TypeHold {
public:
    explicit TypeHold(PyTypeObject *type) noexcept : type_(reinterpret_cast<PyObject *>(type)) {
#ifdef Py_GIL_DISABLED
        ThreadLocal &thread = this_thread();
        outer_ = thread.held_type;
        if (outer_ == type_) {
            type_ = nullptr;
            return;
        }
        thread.held_type = type_;
#endif
        Py_INCREF(type_);
    }
    ~TypeHold() {
        if (!type_) return;
#ifdef Py_GIL_DISABLED
        this_thread().held_type = outer_;
#endif
        Py_DECREF(type_);
    }

private:
    PyObject *type_;
#ifdef Py_GIL_DISABLED
    PyObject *outer_;
#endif
    TypeHold(const TypeHold &) = delete;
    TypeHold &operator=(const TypeHold &) = delete;
};

// How the bodies' obj.name(...) fetches the method. From 3.11 an instance keeps its attributes inline, with
// no dictionary, until something asks for the dictionary's address, as the module's own fetch through the
// dictionary pointer would; from then on it holds them in a dictionary for good, which every later attribute
// access of Python code pays for. The interpreter's own fetch reads the inline attributes where they are,
// makes no bound method either, and words a missing method as the attribute fetch `obj.name` does. 3.11 and
// 3.12 export that fetch, and the module calls what it found as it calls anything else; 3.13 keeps it
// internal, and there the interpreter's method call does fetch and call together.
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

}  // namespace call_protocol
}  // namespace vostrel
