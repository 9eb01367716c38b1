// The shared method-object type through which every method of the module exists.
#pragma once
#include <Python.h>
#include <cstddef>

#include "callable/keyword_call.h"

namespace vostrel {

// The record's entry is a FastEntry (callable/keyword_call.h): (method object, argument vector, positional
// count, keyword names or null).
using DefaultsProducer = PyObject *(*)(PyObject *func);

// Fields 1 to 5 have the layout of the interpreter's built-in function object, so that calls read the
// definition and self of a method object exactly as they read a built-in function's.
//
// Fields marked "never set here" are left null or zero by this module's own method objects; the type honours
// them because method objects of other modules that share the type may carry them.
struct NorvathFunction {
    PyObject_HEAD
    PyMethodDef *definition;
    PyObject *self;  // not counted: the object itself
    PyObject *module;
    PyObject *weakreflist;
    FastEntry fast_entry;
    PyObject *dict;        // made on first need
    PyObject *name;        // made on first read
    PyObject *qualname;
    PyObject *doc;         // made on first read
    PyObject *globals;
    PyObject *code;
    PyObject *closure;                    // never set here; __closure__ reads None regardless
    PyObject *class_ref;                  // never set here
    PyObject **defaults_block;            // never set here: released and freed by clear
    int defaults_count;                   // never set here: the references in defaults_block
    size_t defaults_size;                 // never set here, and never read
    int flags;                            // never set here (always 0): kFunction* below
    PyObject *defaults_tuple;             // set only by writes to __defaults__, or by a producer
    PyObject *kwdefaults;                 // set only by writes to __kwdefaults__, or by a producer
    DefaultsProducer defaults_producer;   // never set here
    PyObject *annotations;                // attached by the class body, or made on first read
    PyObject *coroutine_marker;           // made on first read of _is_coroutine
};

constexpr int kFunctionStatic = 1;
constexpr int kFunctionSelfFromArgs = 4;
constexpr int kFunctionCoroutine = 8;

// Finds the type registered by the first module of this kind in the process, or registers this module's.
PyTypeObject *fetch_shared_type() noexcept;
// The entry of a method object without the count of the level, for callers that count it themselves; null for
// a record without an entry.
FastEntry plain_entry(PyObject *func) noexcept;
// A new method object of the shared type (module state must hold it). The code object may be null.
PyObject *new_method_object(PyMethodDef *definition, PyObject *qualname, PyObject *code) noexcept;

}  // namespace vostrel
