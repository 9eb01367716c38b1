// The class-creation protocol: bases updated through __mro_entries__, the most derived metaclass, the
// prepared namespace and the metaclass call.
#include <Python.h>

#include "module/class_builder.h"

#include "callable/operations.h"
#include "rules/names.h"
#include "runtime/python.h"
#include "runtime/ref.h"
#include "runtime/state.h"

namespace vostrel {

// Builds a class object the way a class statement does, from declared bases to the metaclass call.
// build_class runs the steps in order, each feeding the next: update_bases resolves the bases,
// calculate_metaclass picks from those, prepare_namespace asks that metaclass for a namespace, and
// the body fills it before the metaclass receives it. The three helpers return a new reference, or
// null with an exception set. In update_bases, (A, x, B) with x's hook returning (C, D) becomes
// (A, C, D, B); with no replacement the same tuple comes back, which build_class tests by pointer.
PyObject *update_bases(PyObject *bases) noexcept {
    Py_ssize_t count = PyTuple_GET_SIZE(bases);
    Ref updated;  // a list, started at the first replacement
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *base = PyTuple_GET_ITEM(bases, i);
        if (PyType_Check(base)) {
            if (updated && PyList_Append(updated.get(), base) < 0) return nullptr;
            continue;
        }
        Ref hook = Ref::steal(lookup_attr(base, g_names.mro_entries));
        if (!hook) {
            // A null hook without a pending exception means the base has no such attribute and is
            // kept as it is; with one, the lookup itself failed.
            if (PyErr_Occurred()) return nullptr;
            if (updated && PyList_Append(updated.get(), base) < 0) return nullptr;
            continue;
        }
        PyObject *args[1] = {bases};
        Ref entries = Ref::steal(fast_call(hook.get(), args, 1));
        hook.reset();
        if (!entries) return nullptr;
        if (!PyTuple_Check(entries.get())) {
            PyErr_SetString(PyExc_TypeError, "__mro_entries__ must return a tuple");
            return nullptr;
        }
        if (!updated) {
            updated = Ref::steal(PyList_New(0));
            if (!updated) return nullptr;
            for (Py_ssize_t j = 0; j < i; ++j)
                if (PyList_Append(updated.get(), PyTuple_GET_ITEM(bases, j)) < 0) return nullptr;
        }
        Py_ssize_t end = PyList_GET_SIZE(updated.get());
        if (PyList_SetSlice(updated.get(), end, end, entries.get()) < 0) return nullptr;
    }
    if (!updated) {
        Py_INCREF(bases);
        return bases;
    }
    return PyList_AsTuple(updated.get());
}

// Keeps the most derived metaclass seen so far: for bases whose metaclasses are type and then
// ABCMeta, winner starts as type and moves to ABCMeta, its subtype. Two unrelated metaclasses
// raise TypeError, and an empty tuple yields type. winner is borrowed until the final Py_INCREF.
PyObject *calculate_metaclass(PyObject *bases) noexcept {
    PyTypeObject *winner = nullptr;
    Py_ssize_t count = PyTuple_GET_SIZE(bases);
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyTypeObject *type = Py_TYPE(PyTuple_GET_ITEM(bases, i));
        if (!winner) {
            winner = type;
        } else if (PyType_IsSubtype(winner, type)) {
            continue;
        } else if (PyType_IsSubtype(type, winner)) {
            winner = type;
        } else {
            PyErr_SetString(PyExc_TypeError,
                            "metaclass conflict: the metaclass of a derived class must be a (non-strict) "
                            "subclass of the metaclasses of all its bases");
            return nullptr;
        }
    }
    if (!winner) winner = &PyType_Type;
    Py_INCREF(winner);
    return reinterpret_cast<PyObject *>(winner);
}

PyObject *prepare_namespace(PyObject *metaclass, PyObject *bases, PyObject *name, PyObject *qualname,
                            PyObject *module_name, PyObject *doc) noexcept {
    Ref ns;
    Ref prepare = Ref::steal(lookup_attr(metaclass, g_names.prepare));
    if (prepare) {
        PyObject *args[2] = {name, bases};
        ns = Ref::steal(fast_call(prepare.get(), args, 2));
    } else if (!PyErr_Occurred()) {
        ns = Ref::steal(PyDict_New());
    }
    if (!ns) return nullptr;
    // __prepare__ may return a mapping that is not a dict, so the entries go in through
    // PyObject_SetItem rather than the PyDict calls.
    if (PyObject_SetItem(ns.get(), g_names.module, module_name) < 0) return nullptr;
    if (PyObject_SetItem(ns.get(), g_names.qualname, qualname) < 0) return nullptr;
    if (PyObject_SetItem(ns.get(), g_names.doc, doc) < 0) return nullptr;
    return ns.release();
}

PyObject *build_class(PyObject *declared_bases, PyObject *name, PyObject *qualname, PyObject *module_name,
                      PyObject *doc, ClassBody body, bool *failed_in_body) noexcept {
    *failed_in_body = false;
    Ref bases = Ref::steal(update_bases(declared_bases));
    if (!bases) return nullptr;
    Ref metaclass = Ref::steal(calculate_metaclass(bases.get()));
    if (!metaclass) return nullptr;
    Ref ns = Ref::steal(prepare_namespace(metaclass.get(), bases.get(), name, qualname, module_name, doc));
    if (!ns) return nullptr;
    // A different pointer means update_bases replaced something; only then is the declared tuple
    // recorded as __orig_bases__.
    if (bases.get() != declared_bases && PyMapping_SetItemString(ns.get(), "__orig_bases__", declared_bases) < 0)
        return nullptr;
    if (body(ns.get()) < 0) {
        *failed_in_body = true;
        return nullptr;
    }
    PyObject *args[3] = {name, bases.get(), ns.get()};
    return fast_call(metaclass.get(), args, 3);
}

}  // namespace vostrel
