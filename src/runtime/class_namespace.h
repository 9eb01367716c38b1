// How a class body puts a name into its class's namespace.
#pragma once
#include <Python.h>

#include "runtime/python.h"

namespace vostrel {

// Inserts with the precomputed hash of an interned name into an exact dict, so that the class body recomputes
// no hashes; by item assignment into anything else, which a namespace from a custom __prepare__ sees as such.
inline int set_in_namespace(PyObject *ns, PyObject *name, PyObject *value) noexcept {
    if (PyDict_CheckExact(ns))
        return compat::dict_set_item_known_hash(ns, name, value);
    return PyObject_SetItem(ns, name, value);
}

}  // namespace vostrel
