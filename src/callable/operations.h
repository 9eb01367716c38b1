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
// f(*args) for a vector of arguments; the top bit of nargs may carry a caller's mark and is ignored.
PyObject *fast_call(PyObject *callable, PyObject *const *args, Py_ssize_t nargs) noexcept;
// obj.name without a bound method: sets *unbound when the answer must be called with obj in front.
PyObject *get_method(PyObject *obj, PyObject *name, bool *unbound) noexcept;
// obj.name() and obj.name(arg): the method is fetched as get_method does and called with obj in front when
// unbound, so a method call makes no bound-method object.
PyObject *call_method(PyObject *obj, PyObject *name) noexcept;
PyObject *call_method(PyObject *obj, PyObject *name, PyObject *arg) noexcept;

// 0 when an iteration ended cleanly (nothing pending, or StopIteration, which is cleared), else -1.
int iteration_finished() noexcept;
// a, b = item. Takes over the reference to item; on success *first and *second are new references.
int unpack_pair(PyObject *item, PyObject **first, PyObject **second) noexcept;
PyObject *get_item(PyObject *obj, PyObject *key) noexcept;
// 1, 0, or -1 with an exception set.
int is_true(PyObject *obj) noexcept;
