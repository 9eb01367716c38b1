// Owning handle for one object reference: the reference is released when the handle goes, on every path.
#pragma once
#include <Python.h>

namespace vostrel {

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
    Ref &operator=(Ref &&other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~Ref() { Py_XDECREF(ptr_); }

    // Takes over a new reference (which may be null).
    static Ref steal(PyObject *ptr) noexcept { return Ref(ptr); }
    // Takes a reference of its own to a borrowed one (which may be null).
    static Ref borrow(PyObject *ptr) noexcept {
        Py_XINCREF(ptr);
        return Ref(ptr);
    }

    PyObject *get() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }
    // Hands the reference to the caller.
    PyObject *release() noexcept {
        PyObject *ptr = ptr_;
        ptr_ = nullptr;
        return ptr;
    }
    // Replaces the held reference with a new one taken over; the old one is released after the store.
    void reset(PyObject *ptr = nullptr) noexcept {
        PyObject *old = ptr_;
        ptr_ = ptr;
        Py_XDECREF(old);
    }

private:
    explicit Ref(PyObject *ptr) noexcept : ptr_(ptr) {}
    PyObject *ptr_ = nullptr;
};

// Stores `value`, a new reference taken over (or null), into a slot that owns its reference. The old one is
// released after the store, so that code run by its release finds the slot already holding the new value.
inline void store_owned(PyObject *&slot, PyObject *value) noexcept {
    PyObject *old = slot;
    slot = value;
    Py_XDECREF(old);
}

}  // namespace vostrel
