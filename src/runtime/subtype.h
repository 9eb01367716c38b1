// The subtype test of the module's fast paths: whether `type` is `base` or derives from it, by its method
// resolution order or, for a type that has none yet, by its chain of bases. It answers as the interpreter's
// own test does, without a call.
#pragma once
#include <Python.h>

namespace vostrel {

inline bool is_subtype(PyTypeObject *type, PyTypeObject *base) noexcept {
    if (type == base) return true;
#ifdef Py_GIL_DISABLED
    // Another thread may replace the method resolution order (an assignment to __bases__) while it is read:
    // the interpreter's own test reads it as the interpreter guards it.
    return PyType_IsSubtype(type, base) != 0;
#endif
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
