// The subtype test of the module's fast paths: whether `type` is `base` or derives from it, by its method
// resolution order or, for a type that has none yet, by its chain of bases. It answers as the interpreter's
// own test does, without a call.
#pragma once
#include <Python.h>

namespace vostrel {

inline bool is_subtype(PyTypeObject *type, PyTypeObject *base) noexcept {
    if (type == base) return true;
    PyObject *mro = type->tp_mro;
    if (mro) {
        Py_ssize_t n = PyTuple_GET_SIZE(mro);
        for (Py_ssize_t i = 0; i < n; ++i)
            if (PyTuple_GET_ITEM(mro, i) == reinterpret_cast<PyObject *>(base)) return true;
        return false;
    }
    for (PyTypeObject *t = type; t; t = t->tp_base)
        if (t == base) return true;
    return base == &PyBaseObject_Type;
}

}  // namespace vostrel
