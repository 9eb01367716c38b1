// The shared method-object type through which every method of the module exists.
#pragma once
#include <Python.h>
#include <cstddef>

// Fast entry: (method object, argument vector, positional count, keyword names or null).
using FastEntry = PyObject *(*)(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
using DefaultsProducer = PyObject *(*)(PyObject *func);

// Fields 1 to 5 have the layout of the interpreter's built-in function object, so that calls read the
// definition and self of a method object exactly as they read a built-in function's.
struct NorvathFunction {
    PyObject_HEAD
    PyMethodDef *definition;
    PyObject *self;  // not counted: the object itself
    PyObject *module;
    PyObject *weakreflist;
    FastEntry fast_entry;
    PyObject *dict;
    PyObject *name;
    PyObject *qualname;
    PyObject *doc;
    PyObject *globals;
    PyObject *code;
    PyObject *closure;
    PyObject *class_ref;
    PyObject **defaults_block;
    int defaults_count;
    size_t defaults_size;
    int flags;
    PyObject *defaults_tuple;
    PyObject *kwdefaults;
    DefaultsProducer defaults_producer;
    PyObject *annotations;
    PyObject *coroutine_marker;
};

constexpr int kFunctionStatic = 1;
constexpr int kFunctionSelfFromArgs = 4;
constexpr int kFunctionCoroutine = 8;

// Finds the type registered by the first module of this kind in the process, or registers this module's.
PyTypeObject *fetch_shared_type() noexcept;
// A new method object of the shared type (module state must hold it). The code object may be null.
PyObject *new_method_object(PyMethodDef *definition, PyObject *qualname, PyObject *code) noexcept;
// The generic call with a keyword dictionary turned into a vector plus a tuple of names.
PyObject *call_with_keyword_dict(PyObject *func, FastEntry entry, PyObject *const *args, Py_ssize_t nargs,
                                 PyObject *kwargs) noexcept;
