// Object operations with the fast paths of the module's bodies.
#include <Python.h>

#include "callable/operations.h"

#include <climits>
#include <cstddef>

#include "callable/call_protocol.h"
#include "callable/method_object.h"
#include "callable/recursion_budget.h"
#include "runtime/python.h"
#include "runtime/ref.h"
#include "runtime/subtype.h"
#include "runtime/traceback.h"

namespace vostrel {

namespace {

constexpr size_t kCountMark = static_cast<size_t>(1) << (sizeof(size_t) * CHAR_BIT - 1);

using recursion_budget::current_thread;
using recursion_budget::enter_level;
using recursion_budget::leave_level;

PyObject *null_without_error_check(PyObject *result) noexcept {
    if (!result && !PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "NULL result without error in PyObject_Call");
    return result;
}

// The native function of a built-in function's definition (or a method object's, laid out alike) called
// straight with its bound object and no argument (METH_NOARGS) or one (METH_O): no tuple, no vector.
PyObject *direct_call(PyObject *callable, PyObject *arg) noexcept {
    PyCFunction function = compat::builtin_definition(callable)->ml_meth;
    PyObject *bound = compat::builtin_self(callable);
    PyThreadState *tstate = current_thread();
    if (enter_level(tstate)) return nullptr;
    PyObject *result = function(bound, arg);
    leave_level(tstate);
    return null_without_error_check(result);
}

// A Python function, called the way the interpreter calls one: a frame filled straight from the vector when
// the code takes exactly the arguments given (or only its defaults), else the general evaluation. The
// interpreter's own path builds that frame untracked by the collector, which a frame made here through the
// public interface cannot be. No guard of its own: evaluating the frame enters the recursion guard, and a
// second unit here would make a Python call from a body cost twice what the same call from Python costs.
PyObject *python_function_call(PyObject *function, PyObject *const *args, Py_ssize_t nargs) noexcept {
    return compat::call_python_function(function, args, nargs);
}

}  // namespace

PyObject *get_attr(PyObject *obj, PyObject *name) noexcept {
    getattrofunc getattro = Py_TYPE(obj)->tp_getattro;
    if (!getattro) return PyObject_GetAttr(obj, name);
    PyObject *result = getattro(obj, name);
    if (!result) compat::set_attribute_error_context(obj, name);
    return result;
}

PyObject *lookup_attr(PyObject *obj, PyObject *name) noexcept {
    PyObject *result;
    PyObject_GetOptionalAttr(obj, name, &result);
    return result;
}

PyObject *get_builtin_name(PyObject *name) noexcept {
    PyObject *result = lookup_attr(g_state.builtins, name);
    if (!result && !PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return result;
}

PyObject *get_module_global(PyObject *name, LookupCache &cache) noexcept {
    PyObject *found;
    if (cached_lookup(g_state.module_dict, name, cache, &found) < 0) return nullptr;
    if (found) return found;
    return get_builtin_name(name);
}

PyObject *call_object(PyObject *callable, PyObject *args, PyObject *kwargs) noexcept {
    ternaryfunc call = Py_TYPE(callable)->tp_call;
    if (!call) return PyObject_Call(callable, args, kwargs);
    PyThreadState *tstate = current_thread();
    if (enter_level(tstate)) return nullptr;
    PyObject *result = call(callable, args, kwargs);
    leave_level(tstate);
    return null_without_error_check(result);
}

namespace {

// f(*args) for a plain count, each kind of callable the cheapest way it takes a vector: a Python function
// through its frame; a method object by its definition's function (no argument) or its plain entry; a
// built-in function by its function (no argument or one) or its vector call; a method descriptor by its
// vector call; a subclass of either function type without arguments by its function; anything else through
// its call slot with a tuple.
PyObject *call_by_kind(PyObject *callable, PyObject *const *args, Py_ssize_t nargs) noexcept {
    PyTypeObject *type = Py_TYPE(callable);
    PyTypeObject *function_type = g_state.function_type;
    // Exact types first: a Python function is none of the built-in kinds, and is the commonest callable.
    if (type == &PyFunction_Type) return python_function_call(callable, args, nargs);
    if (type == function_type) {
        if (nargs == 0 && (compat::builtin_definition(callable)->ml_flags & METH_NOARGS))
            return direct_call(callable, nullptr);
        // One level, counted here: chains of method objects calling each other (a deep or cyclic rule tree)
        // end in RecursionError where the same chain of Python functions ends, and above the stack's floor.
        if (FastEntry entry = plain_entry(callable)) return call_protocol::call_plain_entry(entry, callable, args, nargs);
    } else if (type == &PyCFunction_Type) {
        int flags = PyCFunction_GET_FLAGS(callable);
        if (nargs == 0 && (flags & METH_NOARGS)) return direct_call(callable, nullptr);
        if (nargs == 1 && (flags & METH_O)) return direct_call(callable, args[0]);
        return compat::call_builtin_function(callable, args, nargs);
    } else if (type == &PyMethodDescr_Type) {
        return compat::call_method_descriptor(callable, args, nargs);
    } else if (nargs == 0 &&
               (is_subtype(type, &PyCFunction_Type) || (function_type && is_subtype(type, function_type))) &&
               (compat::builtin_definition(callable)->ml_flags & METH_NOARGS)) {
        return direct_call(callable, nullptr);
    }
    if (nargs == 0) return call_object(callable, g_state.empty_tuple, nullptr);
    PyObject *tuple = PyTuple_New(nargs);
    if (!tuple) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        Py_INCREF(args[i]);
        PyTuple_SET_ITEM(tuple, i, args[i]);
    }
    PyObject *result = call_object(callable, tuple, nullptr);
    Py_DECREF(tuple);
    return result;
}

}  // namespace

PyObject *fast_call(PyObject *callable, PyObject *const *args, Py_ssize_t nargs) noexcept {
    return call_by_kind(callable, args, static_cast<Py_ssize_t>(static_cast<size_t>(nargs) & ~kCountMark));
}

namespace {

// The answer for an attribute fetched as a whole: a bound method of obj itself is unpacked.
PyObject *unpack_bound(PyObject *obj, PyObject *attr, bool *unbound) noexcept {
    if (attr && Py_TYPE(attr) == &PyMethod_Type && PyMethod_GET_SELF(attr) == obj) {
        PyObject *function = PyMethod_GET_FUNCTION(attr);
        Py_INCREF(function);
        Py_DECREF(attr);
        *unbound = true;
        return function;
    }
    return attr;
}

}  // namespace

void raise_missing_attribute(PyObject *obj, PyObject *name) noexcept {
    compat::raise_missing_attribute(Py_TYPE(obj), name);
    compat::set_attribute_error_context(obj, name);
}

// Raw pointers for the objects in hand: this runs for every method call of the rule bodies. Whatever the lookup
// runs (a colliding key's __eq__ in a dictionary, a descriptor) may reassign obj.__class__, so obj's type is
// held for the whole lookup and read again wherever it is passed on or named.
PyObject *get_method(PyObject *obj, PyObject *name, bool *unbound, MissingMethod missing) noexcept {
    *unbound = false;
    PyTypeObject *type = Py_TYPE(obj);
    if (type->tp_getattro != PyObject_GenericGetAttr) return unpack_bound(obj, get_attr(obj, name), unbound);
    Ref held_type = Ref::borrow(reinterpret_cast<PyObject *>(type));
    if (!PyType_HasFeature(type, Py_TPFLAGS_READY) && PyType_Ready(type) < 0) return nullptr;

    PyObject *descr = compat::type_lookup_ref(type, name);  // held from here on
    bool is_method = false;
    descrgetfunc get = nullptr;
    if (descr) {
        PyTypeObject *descr_type = Py_TYPE(descr);
        PyTypeObject *function_type = g_state.function_type;
        if (descr_type == &PyFunction_Type || descr_type == &PyMethodDescr_Type ||
            (function_type && is_subtype(descr_type, function_type))) {
            is_method = true;
        } else {
            get = descr_type->tp_descr_get;
            if (get && descr_type->tp_descr_set) {
                PyObject *attr = get(descr, obj, reinterpret_cast<PyObject *>(Py_TYPE(obj)));
                Py_DECREF(descr);
                return unpack_bound(obj, attr, unbound);
            }
        }
    }
    PyObject **dict_slot = compat::instance_dict_slot(obj, Py_TYPE(obj));
    if (dict_slot && *dict_slot) {
        PyObject *dict = *dict_slot;
        Py_INCREF(dict);
        PyObject *found;
        int got = compat::dict_get_item_ref_known_hash(dict, name, &found);
        Py_DECREF(dict);
        if (got > 0) {
            Py_XDECREF(descr);
            return unpack_bound(obj, found, unbound);
        }
        if (got < 0) {
            if (compat::kMethodProbeRaises) {
                Py_XDECREF(descr);
                return nullptr;
            }
            PyErr_Clear();
        }
    }
    if (is_method) {
        *unbound = true;
        return descr;
    }
    if (get) {
        // The probe above can have moved obj to another class: __get__ sees the class obj has now.
        PyObject *attr = get(descr, obj, reinterpret_cast<PyObject *>(Py_TYPE(obj)));
        Py_DECREF(descr);
        return unpack_bound(obj, attr, unbound);
    }
    if (descr) return descr;
    // The class the fetch began with, as the interpreter names it: the probe may have moved obj since.
    if (missing == MissingMethod::attribute)
        compat::raise_missing_attribute(type, name);
    else
        PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute '%U'", type->tp_name, name);
    compat::set_attribute_error_context(obj, name);
    return nullptr;
}

namespace {

// The method of a body's obj.name(...), fetched as the version's kMethodFetch says (the module's own fetch
// with MissingMethod::attribute, or the interpreter's). The interpreter's fetch names the class that obj had
// when it began in its "has no attribute" error, after the instance-dictionary probe may have run code that
// moved obj to another class and freed that one: the class is held for the fetch.
PyObject *fetch_body_method(PyObject *obj, PyObject *name, bool *unbound) noexcept {
    if (call_protocol::kMethodFetch == call_protocol::MethodFetch::module)
        return get_method(obj, name, unbound, MissingMethod::attribute);
    Ref held_type = Ref::borrow(reinterpret_cast<PyObject *>(Py_TYPE(obj)));
    PyObject *method;
    *unbound = call_protocol::fetch_method(obj, name, &method) == 1;
    return method;
}

// args[0].name(*args[1:]) through the interpreter's method call; the class is held as above.
PyObject *interpreter_method_call(PyObject *name, PyObject *const *args, size_t nargs,
                                  PyObject *keyword_names) noexcept {
    call_protocol::TypeHold held_type(Py_TYPE(args[0]));
    recursion_budget::ModuleMadeCall made;
    return call_protocol::call_method_by_name(name, args, nargs, keyword_names);
}

// args[0].name(*args[1:nargs]).
PyObject *method_call(PyObject *name, PyObject *const *args, Py_ssize_t nargs, MissingMethod missing) noexcept {
    bool unbound = false;
    Ref callable;
    if (missing == MissingMethod::attribute) {
        if (call_protocol::kMethodFetch == call_protocol::MethodFetch::interpreter_call)
            return interpreter_method_call(name, args, static_cast<size_t>(nargs), nullptr);
        callable = Ref::steal(fetch_body_method(args[0], name, &unbound));
    } else {
        callable = Ref::steal(get_method(args[0], name, &unbound, missing));
    }
    if (!callable) return nullptr;
    return unbound ? call_by_kind(callable.get(), args, nargs) : call_by_kind(callable.get(), args + 1, nargs - 1);
}

}  // namespace

PyObject *call_method(PyObject *obj, PyObject *name, MissingMethod missing) noexcept {
    PyObject *args[1] = {obj};
    return method_call(name, args, 1, missing);
}

PyObject *call_method(PyObject *obj, PyObject *name, PyObject *arg, MissingMethod missing) noexcept {
    PyObject *args[2] = {obj, arg};
    return method_call(name, args, 2, missing);
}

PyObject *call_method_with_keyword(PyObject *obj, PyObject *name, PyObject *value, PyObject *keyword_names) noexcept {
    PyObject *args[2] = {obj, value};
    if (call_protocol::kMethodFetch == call_protocol::MethodFetch::interpreter_call)
        return interpreter_method_call(name, args, 1, keyword_names);
    bool unbound = false;
    Ref callable = Ref::steal(fetch_body_method(obj, name, &unbound));
    if (!callable) return nullptr;
    PyObject *const *vector = unbound ? args : args + 1;
    Py_ssize_t nargs = unbound ? 1 : 0;
    // A Python function's frame enters the recursion guard itself; any other callable is guarded here.
    if (Py_TYPE(callable.get()) == &PyFunction_Type)
        return PyObject_Vectorcall(callable.get(), vector, static_cast<size_t>(nargs), keyword_names);
    PyThreadState *tstate = current_thread();
    if (enter_level(tstate)) return nullptr;
    PyObject *result = PyObject_Vectorcall(callable.get(), vector, static_cast<size_t>(nargs), keyword_names);
    leave_level(tstate);
    return result;
}

PyObject *next_item(PyObject *iterator) noexcept {
    iternextfunc next = Py_TYPE(iterator)->tp_iternext;
    if (!next) {
        // The class was replaced by one that is no iterator.
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not an iterator", Py_TYPE(iterator)->tp_name);
        return nullptr;
    }
    return next(iterator);
}

int iteration_finished() noexcept {
    if (!PyErr_Occurred()) return 0;
    if (pending_exception_matches(PyExc_StopIteration)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}

namespace {

void raise_need_more(Py_ssize_t found) noexcept {
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", found, found == 1 ? "" : "s");
}

void raise_too_many() noexcept {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", static_cast<Py_ssize_t>(2));
}

}  // namespace

int unpack_pair(PyObject *item, PyObject **first, PyObject **second) noexcept {
    Ref owned = Ref::steal(item);
    if (PyTuple_Check(item)) {
        Py_ssize_t size = PyTuple_GET_SIZE(item);
        if (size != 2) {
            if (size < 2)
                raise_need_more(size);
            else
                raise_too_many();
            return -1;
        }
        *first = PyTuple_GET_ITEM(item, 0);
        *second = PyTuple_GET_ITEM(item, 1);
        Py_INCREF(*first);
        Py_INCREF(*second);
        return 0;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(item));
    if (!iterator) return -1;
    Ref values[2];
    for (int i = 0; i < 2; ++i) {
        values[i] = Ref::steal(next_item(iterator.get()));
        if (!values[i]) {
            if (iteration_finished() == 0) raise_need_more(i);
            return -1;
        }
    }
    Ref extra = Ref::steal(next_item(iterator.get()));
    if (extra) {
        raise_too_many();
        return -1;
    }
    if (iteration_finished() < 0) return -1;
    *first = values[0].release();
    *second = values[1].release();
    return 0;
}

PyObject *get_item(PyObject *obj, PyObject *key) noexcept {
    PyTypeObject *type = Py_TYPE(obj);
    PyMappingMethods *mapping = type->tp_as_mapping;
    if (mapping && mapping->mp_subscript) return mapping->mp_subscript(obj, key);
    PySequenceMethods *sequence = type->tp_as_sequence;
    if (sequence && sequence->sq_item) {
        // __index__ and the length slot run code that may reassign obj.__class__: the type is held so that its
        // sequence table stays valid until the item slot has been called.
        Ref held_type = Ref::borrow(reinterpret_cast<PyObject *>(type));
        Py_ssize_t index;
        if (PyLong_CheckExact(key)) {
            index = PyLong_AsSsize_t(key);
        } else {
            PyObject *number = PyNumber_Index(key);
            if (!number) return nullptr;
            index = PyLong_AsSsize_t(number);
            Py_DECREF(number);
        }
        if (index == -1 && PyErr_Occurred()) {
            if (pending_exception_matches(PyExc_OverflowError)) {
                PyErr_Clear();
                PyErr_Format(PyExc_IndexError, "cannot fit '%.200s' into an index-sized integer",
                             Py_TYPE(key)->tp_name);
            }
            return nullptr;
        }
        if (index < 0 && sequence->sq_length) {
            Py_ssize_t length = sequence->sq_length(obj);
            if (length < 0) {
                if (!pending_exception_matches(PyExc_OverflowError)) return nullptr;
                PyErr_Clear();
            } else {
                index += length;
            }
        }
        return sequence->sq_item(obj, index);
    }
    if (PyType_Check(obj)) {
        // Only an AttributeError says there is no hook; any other error of the lookup (a metaclass
        // __getattribute__ or __getattr__ that raises) is the subscription's.
        Ref hook = Ref::steal(lookup_attr(obj, g_core_names.class_getitem));
        if (hook) {
            PyObject *args[1] = {key};
            return fast_call(hook.get(), args, 1);
        }
        if (PyErr_Occurred()) return nullptr;
    }
    // Read again: a metaclass __getattr__ run by the lookup above can have moved obj to another metaclass.
    PyErr_Format(PyExc_TypeError, "'%.200s' object is not subscriptable", Py_TYPE(obj)->tp_name);
    return nullptr;
}

int is_true(PyObject *obj) noexcept {
    if (obj == Py_True) return 1;
    if (obj == Py_False || obj == Py_None) return 0;
    return PyObject_IsTrue(obj);
}

}  // namespace vostrel
