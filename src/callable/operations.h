// Python-level operations used by the module and method bodies, with fast paths for the common cases.
// None of them adds a traceback entry; results are new references, failures null (or -1) with an exception.
#pragma once
#include <Python.h>
#include "module/state.h"

PyObject *get_attr(PyObject *obj, PyObject *name) noexcept;
// Fetches obj.name; answers null without an exception when the attribute is missing.
PyObject *lookup_attr(PyObject *obj, PyObject *name) noexcept;
PyObject *get_builtin_name(PyObject *name) noexcept;
PyObject *get_module_global(PyObject *name, GlobalCache &cache) noexcept;

PyObject *call_object(PyObject *callable, PyObject *args, PyObject *kwargs) noexcept;

// For the duration of a method object's call slot: gives back the unit of the recursion budget that the
// interpreter's generic call took to enter it. The interpreter guards the call slot of every callable that is
// not one of its own function types, and guards a call through a bound method twice, where a Python function
// spends one unit, on its frame. So a native level spends no more than a Python one; the bodies still enter
// the guard for every call they make onward.
class RecursionRefund {
public:
    RecursionRefund() noexcept;
    ~RecursionRefund();
    RecursionRefund(const RecursionRefund &) = delete;
    RecursionRefund &operator=(const RecursionRefund &) = delete;

private:
    PyThreadState *tstate_;
};
// f(*args) for a vector of arguments; the top bit of nargs may carry a caller's mark and is ignored.
PyObject *fast_call(PyObject *callable, PyObject *const *args, Py_ssize_t nargs) noexcept;
// How a method fetch that finds nothing words its AttributeError: as the method lookup itself ('%.200s'), or
// as the attribute fetch `obj.name` that it stands for in a body (the interpreter's own wording).
enum class MissingMethod { lookup, attribute };

// obj.name without a bound method: sets *unbound when the answer must be called with obj in front.
PyObject *get_method(PyObject *obj, PyObject *name, bool *unbound,
                     MissingMethod missing = MissingMethod::lookup) noexcept;
// obj.name() and obj.name(arg): the method is fetched as get_method does and called with obj in front when
// unbound, so a method call makes no bound-method object.
PyObject *call_method(PyObject *obj, PyObject *name, MissingMethod missing = MissingMethod::lookup) noexcept;
PyObject *call_method(PyObject *obj, PyObject *name, PyObject *arg,
                      MissingMethod missing = MissingMethod::lookup) noexcept;
// The AttributeError of a failed `obj.name`, in the interpreter's wording.
void raise_missing_attribute(PyObject *obj, PyObject *name) noexcept;

// The next item of an iterator, or null (with an exception, or none at the end). The next slot is read for
// every step: a step can reassign the iterator's class.
PyObject *next_item(PyObject *iterator) noexcept;
// 0 when an iteration ended cleanly (nothing pending, or StopIteration, which is cleared), else -1.
int iteration_finished() noexcept;
// a, b = item. Takes over the reference to item; on success *first and *second are new references.
int unpack_pair(PyObject *item, PyObject **first, PyObject **second) noexcept;
PyObject *get_item(PyObject *obj, PyObject *key) noexcept;
// 1, 0, or -1 with an exception set.
int is_true(PyObject *obj) noexcept;
