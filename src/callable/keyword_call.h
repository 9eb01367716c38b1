// The generic call's keyword dictionary turned into the vector calling convention, as the interpreter's call
// machinery does it for a callable that takes a vector: kept apart from the method-object type, which only
// calls it.
#pragma once
#include <Python.h>

namespace vostrel {

// A vector entry: (callable, argument vector, positional count, keyword names or null).
using FastEntry = PyObject *(*)(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

// entry(func, args + the dictionary's values, nargs, the dictionary's keys as a tuple): f(*args, **kwargs) for
// an entry that takes a vector. The values are held for the call; the names tuple of the last call with the
// same interned keys is used again while nobody else holds it.
PyObject *call_with_keyword_dict(PyObject *func, FastEntry entry, PyObject *const *args, Py_ssize_t nargs,
                                 PyObject *kwargs) noexcept;

}  // namespace vostrel
