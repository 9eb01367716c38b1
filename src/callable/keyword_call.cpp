// The keyword conversion of the generic call: f(*args, **kwargs) turned into the vector calling convention,
// the arguments and the keyword values in one vector and the keyword names in a tuple.
#include <Python.h>

#include "callable/keyword_call.h"

#include "runtime/lock.h"
#include "runtime/python.h"
#include "runtime/ref.h"

namespace vostrel {

namespace {

constexpr Py_ssize_t kStackSlots = 8;

// The argument vector of a keyword call: on the stack for up to kStackSlots arguments, else from PyMem (which
// never runs the collector).
class ArgumentVector {
public:
    ArgumentVector() noexcept = default;
    ArgumentVector(const ArgumentVector &) = delete;
    ArgumentVector &operator=(const ArgumentVector &) = delete;
    ~ArgumentVector() {
        if (heap_) PyMem_Free(heap_);
    }
    // Room for `size` arguments; false with MemoryError set.
    bool reserve(Py_ssize_t size) noexcept {
        if (size <= capacity_) return true;
        auto *grown = static_cast<PyObject **>(PyMem_Realloc(heap_, static_cast<size_t>(size) * sizeof(PyObject *)));
        if (!grown) {
            PyErr_NoMemory();
            return false;
        }
        heap_ = grown;
        capacity_ = size;
        return true;
    }
    PyObject **data() noexcept { return heap_ ? heap_ : stack_; }

private:
    PyObject *stack_[kStackSlots];
    PyObject **heap_ = nullptr;
    Py_ssize_t capacity_ = kStackSlots;
};

// The names tuple of the last keyword call, for the next call that names the same keys in the same order
// while nobody else holds it. Only tuples of exact interned strings are kept: such a key references nothing,
// and the caller's code object holds it anyway, so keeping it keeps no object of the caller's alive.
PyObject *g_last_keyword_names = nullptr;

bool keeps_nothing_alive(PyObject *names) noexcept {
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(names); i < n; ++i) {
        PyObject *key = PyTuple_GET_ITEM(names, i);
        if (!PyUnicode_CheckExact(key) || !PyUnicode_CHECK_INTERNED(key)) return false;
    }
    return true;
}

// Takes the dictionary's values into `values` when its keys are, in order, the very items of the last call's
// names tuple; answers that tuple (a new reference), or null with nothing taken. Runs no code.
PyObject *reuse_last_names(PyObject *kwargs, Py_ssize_t nkw, PyObject **values) noexcept {
    // Off on a free-threaded build: whether anybody else holds the tuple cannot be told there.
    if (compat::kFreeThreaded) return nullptr;
    PyObject *last = g_last_keyword_names;
    if (!last || Py_REFCNT(last) != 1 || PyTuple_GET_SIZE(last) != nkw) return nullptr;
    Py_ssize_t pos = 0;
    PyObject *key;
    PyObject *value;
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        if (!PyDict_Next(kwargs, &pos, &key, &value) || key != PyTuple_GET_ITEM(last, i)) return nullptr;
        values[i] = value;
    }
    for (Py_ssize_t i = 0; i < nkw; ++i) Py_INCREF(values[i]);
    Py_INCREF(last);
    return last;
}

void remember_names(PyObject *names) noexcept {
    if (compat::kFreeThreaded) return;
    if (names == g_last_keyword_names || !keeps_nothing_alive(names)) return;
    Py_INCREF(names);
    PyObject *old = g_last_keyword_names;
    g_last_keyword_names = names;
    Py_XDECREF(old);
}

}  // namespace

PyObject *call_with_keyword_dict(PyObject *func, FastEntry entry, PyObject *const *args, Py_ssize_t nargs,
                                 PyObject *kwargs) noexcept {
    if (!kwargs || PyDict_GET_SIZE(kwargs) == 0) return entry(func, args, nargs, nullptr);
    // The dictionary can be the caller's own (m(**d)), and the collector may run at the allocation of the names
    // tuple, with finalisers that clear or refill it. So everything is allocated first, again if the size
    // changed meanwhile, and then one walk, which runs no code, takes each key together with its value.
    ArgumentVector vector;
    Py_ssize_t nkw = PyDict_GET_SIZE(kwargs);
    if (!vector.reserve(nargs + nkw)) return nullptr;
    PyObject **slots = vector.data();
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
    // The values are held for the call: the call itself may change the caller's dictionary.
    PyObject **values = slots + nargs;

    // The common case allocates nothing: the same interned keys as the last call.
    Ref names = Ref::steal(reuse_last_names(kwargs, nkw, values));
    if (names) {
        PyObject *result = entry(func, slots, nargs, names.get());
        for (Py_ssize_t i = 0; i < nkw; ++i) Py_DECREF(values[i]);
        return result;
    }
    bool all_strings = true;
    Py_ssize_t taken = 0;
    for (;;) {
        names = Ref::steal(PyTuple_New(nkw));
        if (!names) return nullptr;
        {
            // On a free-threaded build another thread may change the dictionary: the size is checked and the
            // walk made under the dictionary's lock, which the walk holds without running code.
            CriticalSection section(kwargs);
            if (PyDict_GET_SIZE(kwargs) == nkw) {
                Py_ssize_t pos = 0;
                PyObject *key;
                PyObject *value;
                while (taken < nkw && PyDict_Next(kwargs, &pos, &key, &value)) {
                    PyTuple_SET_ITEM(names.get(), taken, Py_NewRef(key));
                    values[taken] = Py_NewRef(value);
                    all_strings &= PyUnicode_Check(key) != 0;
                    ++taken;
                }
                break;
            }
            nkw = PyDict_GET_SIZE(kwargs);
        }
        if (nkw == 0) return entry(func, args, nargs, nullptr);
        if (!vector.reserve(nargs + nkw)) return nullptr;
        slots = vector.data();
        for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
        values = slots + nargs;
    }
    PyObject *result = nullptr;
    if (all_strings)
        result = entry(func, slots, nargs, names.get());
    else
        PyErr_SetString(PyExc_TypeError, "keywords must be strings");
    for (Py_ssize_t i = 0; i < taken; ++i) Py_DECREF(values[i]);
    if (all_strings) remember_names(names.get());
    return result;
}

}  // namespace vostrel
