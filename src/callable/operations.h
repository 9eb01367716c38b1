// Python-level operations used by the module and method bodies, with fast paths for the common cases.
// None of them adds a traceback entry; results are new references, failures null (or -1) with an exception.
#pragma once
#include <Python.h>
#include "runtime/cached_lookup.h"
#include "runtime/python.h"
#include "runtime/ref.h"
#include "runtime/state.h"

namespace vostrel {

PyObject *get_attr(PyObject *obj, PyObject *name) noexcept;
// Fetches obj.name; answers null without an exception when the attribute is missing.
PyObject *lookup_attr(PyObject *obj, PyObject *name) noexcept;
PyObject *get_builtin_name(PyObject *name) noexcept;
PyObject *get_module_global(PyObject *name, LookupCache &cache) noexcept;

PyObject *call_object(PyObject *callable, PyObject *args, PyObject *kwargs) noexcept;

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
// obj.name(keyword=value) for the one keyword name that `keyword_names` holds, fetched as the bodies fetch a
// method (MissingMethod::attribute) and called from a vector: no bound method, no keyword dictionary.
PyObject *call_method_with_keyword(PyObject *obj, PyObject *name, PyObject *value, PyObject *keyword_names) noexcept;
// The AttributeError of a failed `obj.name`, in the interpreter's wording.
void raise_missing_attribute(PyObject *obj, PyObject *name) noexcept;

// The next item of an iterator, or null (with an exception, or none at the end). The next slot is read for
// every step: a step can reassign the iterator's class.
PyObject *next_item(PyObject *iterator) noexcept;
// Outcomes of for_each_item besides those of its visitor.
enum WalkOutcome : int {
    kWalkStopped = 0,          // the visitor answered 0
    kWalkEnded = 1,            // every item visited
    kWalkVisitFailed = -1,     // the visitor failed, and reported it
    kWalkIterFailed = -2,      // the iterable gave no iterator
    kWalkNextFailed = -3,      // taking an item failed with an exception other than StopIteration
};

// for item in iterable, as the bodies walk it: an exact list or tuple by index, a list's length read again
// before every step (items added to a list during the walk are visited); anything else through an iterator,
// for which the iterable itself is released. `visit(item)`, the item held for the call, answers 1 to go on,
// 0 to stop, -1 after reporting its own failure. Iteration failures are left to the caller to report.
template <typename Visit>
int for_each_item(Ref &iterable, Visit &&visit) noexcept;

// 0 when an iteration ended cleanly (nothing pending, or StopIteration, which is cleared), else -1.
int iteration_finished() noexcept;
// a, b = item. Takes over the reference to item; on success *first and *second are new references.
int unpack_pair(PyObject *item, PyObject **first, PyObject **second) noexcept;
PyObject *get_item(PyObject *obj, PyObject *key) noexcept;
// 1, 0, or -1 with an exception set.
int is_true(PyObject *obj) noexcept;

template <typename Visit>
int for_each_item(Ref &iterable, Visit &&visit) noexcept {
    PyObject *sequence = iterable.get();
    if (PyList_CheckExact(sequence)) {
        for (Py_ssize_t i = 0;; ++i) {
            // Held: the visit runs code that may drop the list's own reference.
            Ref item = Ref::steal(compat::list_item_ref(sequence, i));
            if (!item) return kWalkEnded;
            int step = visit(item.get());
            if (step <= 0) return step < 0 ? kWalkVisitFailed : kWalkStopped;
        }
    }
    if (PyTuple_CheckExact(sequence)) {
        for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(sequence); i < n; ++i) {
            Ref item = Ref::borrow(PyTuple_GET_ITEM(sequence, i));
            int step = visit(item.get());
            if (step <= 0) return step < 0 ? kWalkVisitFailed : kWalkStopped;
        }
        return kWalkEnded;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(sequence));
    if (!iterator) return kWalkIterFailed;
    iterable.reset();
    for (;;) {
        Ref item = Ref::steal(next_item(iterator.get()));
        if (!item) return iteration_finished() < 0 ? kWalkNextFailed : kWalkEnded;
        int step = visit(item.get());
        if (step <= 0) return step < 0 ? kWalkVisitFailed : kWalkStopped;
    }
}

}  // namespace vostrel
