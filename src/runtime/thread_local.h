// What the module keeps per thread: the floor of the thread's native stack with the stack owed by the levels
// in progress, from 3.12 the Python frame of the innermost level the interpreter entered, and on 3.7 the
// recursion units that comparisons give back. Read on every call of a method, so it is one object in the
// thread's static storage, reached without a call where the platform allows it.
#pragma once
#include <Python.h>

#include <cstdint>

namespace vostrel {

struct ThreadLocal {
    std::uintptr_t stack_low;    // see native_stack.h; past every address where the bounds are unknown
    std::uintptr_t stack_high;   // likewise
    std::uintptr_t stack_floor;
    std::uintptr_t foreign_anchor;  // see native_stack.h; 0 before a level on a stack of its own
    std::uintptr_t stack_debt;   // see native_stack.h
    bool stack_known;
    const void *entered_frame;  // see callable/recursion_budget.h
    PyObject *held_type;        // see callable/call_protocol.h (free-threaded builds)
    void *open_refund;          // see callable/recursion_budget.h (3.7)
    int levels_in_progress;     // see callable/recursion_budget.h (3.7)
};

// In a shared library a thread-local object is otherwise reached through a call of the dynamic loader's
// lookup on every access. The initial-exec model reads it at a fixed offset from the thread pointer; the
// loader sets the few bytes aside when it loads the library.
#if defined(__GNUC__) && defined(__ELF__)
#define VOSTREL_TLS_MODEL __attribute__((tls_model("initial-exec")))
#else
#define VOSTREL_TLS_MODEL
#endif

inline thread_local ThreadLocal t_thread_local VOSTREL_TLS_MODEL = {0, 0, 0, 0, 0, false, nullptr, nullptr, nullptr, 0};

inline ThreadLocal &this_thread() noexcept { return t_thread_local; }

}  // namespace vostrel
