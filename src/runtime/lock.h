// Guards of state that threads share. On builds with the GIL every reader and writer of the module's shared
// state holds the GIL, which serialises them already: the guards compile to nothing there. On a free-threaded
// build (Py_GIL_DISABLED) a Mutex is the interpreter's PyMutex, and a CriticalSection locks the object it is
// given as the interpreter's own walks of that object do.
//
//     Mutex g_cache_mutex;
//     { LockGuard lock(g_cache_mutex); ...read or change the cache... }
//     { CriticalSection section(list); ...walk the list... }
#pragma once
#include <Python.h>

namespace vostrel {

#ifdef Py_GIL_DISABLED

struct Mutex {
    PyMutex mutex = {0};
};

class LockGuard {
public:
    explicit LockGuard(Mutex &mutex) noexcept : mutex_(mutex) { PyMutex_Lock(&mutex_.mutex); }
    ~LockGuard() { PyMutex_Unlock(&mutex_.mutex); }

private:
    Mutex &mutex_;
};

class CriticalSection {
public:
    explicit CriticalSection(PyObject *obj) noexcept { PyCriticalSection_Begin(&section_, obj); }
    ~CriticalSection() { PyCriticalSection_End(&section_); }

private:
    PyCriticalSection section_;
};

class CriticalSection2 {
public:
    CriticalSection2(PyObject *a, PyObject *b) noexcept { PyCriticalSection2_Begin(&section_, a, b); }
    ~CriticalSection2() { PyCriticalSection2_End(&section_); }

private:
    PyCriticalSection2 section_;
};

#else

struct Mutex {};

class LockGuard {
public:
    explicit LockGuard(Mutex &) noexcept {}
    ~LockGuard() {}
};

class CriticalSection {
public:
    explicit CriticalSection(PyObject *) noexcept {}
    ~CriticalSection() {}
};

class CriticalSection2 {
public:
    CriticalSection2(PyObject *, PyObject *) noexcept {}
    ~CriticalSection2() {}
};

#endif


}  // namespace vostrel
