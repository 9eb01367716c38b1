// The recursion budget of the module's levels. A level of the module (one method object entered) costs what a
// Python function's frame costs in the same place: one unit of the thread's Python recursion budget
// (sys.setrecursionlimit), counted once whichever way the call arrives (the call slot, vectorcall, the module's
// own calls, map, functools.partial, operator.methodcaller, an explicit __call__), and on 3.12 and 3.13 the
// units of the interpreter's native budget that a Python frame entered from native code costs. No level is let
// in below the native stack's floor (runtime/native_stack.h): the module's levels nest native frames where
// Python frames, from 3.11, no longer do. Which way into a method object counts its level where is the call
// protocol's (callable/call_protocol.h).
#pragma once
#include <Python.h>

#include <climits>
#include <cstddef>

#include "runtime/native_stack.h"
#include "runtime/python.h"
#include "runtime/thread_local.h"

namespace vostrel {
namespace recursion_budget {

constexpr const char *kCallWhere = " while calling a Python object";

// The thread state of the running thread, which the caller holds.
inline PyThreadState *current_thread() noexcept { return PyThreadState_GetUnchecked(); }

// ---- the Python budget --------------------------------------------------------------------------------
//
// Up to 3.11 the budget is the counter that Py_EnterRecursiveCall moves. 3.7 and 3.8 test it inline on a
// thread state already in hand (the macros fetch the thread state once per use); 3.9 to 3.11 keep the limit
// in internal state, and the exported functions count against it (3.11 with the counter its Python frames
// use). From 3.12 Py_EnterRecursiveCall counts a fixed native budget that ignores sys.setrecursionlimit,
// while Python frames count py_recursion_remaining: the module's levels count there (and from 3.14, where
// Py_EnterRecursiveCall checks the native stack instead, pass that check as well).

#if PY_VERSION_HEX < 0x03090000
#ifdef USE_STACKCHECK
inline bool count_level(PyThreadState *, const char *where) noexcept { return Py_EnterRecursiveCall(where) != 0; }
inline void uncount_level(PyThreadState *) noexcept { Py_LeaveRecursiveCall(); }
#else
inline bool count_level(PyThreadState *tstate, const char *where) noexcept {
    return ++tstate->recursion_depth > _Py_CheckRecursionLimit && _Py_CheckRecursiveCall(where) != 0;
}
inline void uncount_level(PyThreadState *tstate) noexcept {
    if (--tstate->recursion_depth < _Py_RecursionLimitLowerWaterMark(_Py_CheckRecursionLimit)) tstate->overflowed = 0;
}
#endif
#elif PY_VERSION_HEX < 0x030C0000
inline bool count_level(PyThreadState *, const char *where) noexcept { return Py_EnterRecursiveCall(where) != 0; }
inline void uncount_level(PyThreadState *) noexcept { Py_LeaveRecursiveCall(); }
#elif PY_VERSION_HEX < 0x030E0000
bool python_budget_overflow(PyThreadState *tstate, const char *where) noexcept;
inline bool count_level(PyThreadState *tstate, const char *where) noexcept {
    return tstate->py_recursion_remaining-- <= 0 && python_budget_overflow(tstate, where);
}
inline void uncount_level(PyThreadState *tstate) noexcept { tstate->py_recursion_remaining++; }
#else
// From 3.14 Py_EnterRecursiveCall is the interpreter's own check of the native stack, which knows the stacks
// registered with it (PyUnstable_ThreadState_SetStackProtection): a level passes it too.
bool python_budget_overflow(PyThreadState *tstate, const char *where) noexcept;
inline bool count_level(PyThreadState *tstate, const char *where) noexcept {
    if (tstate->py_recursion_remaining-- <= 0 && python_budget_overflow(tstate, where)) return true;
    if (Py_EnterRecursiveCall(where)) {
        tstate->py_recursion_remaining++;
        return true;
    }
    return false;
}
inline void uncount_level(PyThreadState *tstate) noexcept {
    Py_LeaveRecursiveCall();
    tstate->py_recursion_remaining++;
}
#endif

// Whether the interpreter's recursion guard would let one more call in: the interpreter guards each of its
// comparisons, so a body that compares built-in values in C without one must fall back to the interpreter's
// comparison where that guard would refuse, and end where Python ends. Up to 3.11 the counter is the Python
// budget; on 3.12 and 3.13 the native budget of Py_EnterRecursiveCall.
inline bool room_for_a_call(PyThreadState *tstate) noexcept {
#if PY_VERSION_HEX < 0x03090000
    return tstate->recursion_depth < _Py_CheckRecursionLimit;
#elif PY_VERSION_HEX < 0x030B0000
    return tstate->recursion_depth < Py_GetRecursionLimit();
#elif PY_VERSION_HEX < 0x030C0000
    return tstate->recursion_remaining > 0;
#elif PY_VERSION_HEX < 0x030E0000
    return tstate->c_recursion_remaining > 0;
#else
    (void)tstate;
    return true;
#endif
}

// RecursionError for a level refused at the native stack's floor, in the interpreter's wording.
bool refuse_native_stack(const char *where) noexcept;

// Enters one level of the module: true (with RecursionError set) when it is refused. Every guard of the
// module is this one.
inline bool enter_level(PyThreadState *tstate, const char *where = kCallWhere) noexcept {
    if (native_stack::exhausted(VOSTREL_FRAME_ADDRESS())) return refuse_native_stack(where);
    return count_level(tstate, where);
}
inline void leave_level(PyThreadState *tstate) noexcept { uncount_level(tstate); }

// The native stack's floor alone, for a level that the interpreter has counted already.
inline bool stack_refused(const char *where = kCallWhere) noexcept {
    return native_stack::exhausted(VOSTREL_FRAME_ADDRESS()) && refuse_native_stack(where);
}

// ---- the native budget of 3.12 and later ----------------------------------------------------------
//
// There a Python frame that native code enters (map calling a function, a comparison calling __eq__) costs
// more than the Python budget: on 3.12 and 3.13 two units of a fixed native budget, so that such recursions
// end far below the Python limit; from 3.14 the native stack its own evaluation takes, about a kilobyte,
// which the interpreter's stack check counts. A Python frame that Python code enters costs neither. A method
// object entered from native code that runs inside another level of the module, with no Python frame between
// them, pays the same: the thread's current Python frame is then still the one that was current when the
// outer level was entered. So does the outermost level, which Python code may have reached through native
// code (a == b): that costs one level's share once. Entered from a Python frame inside another level, it pays
// where native code stands between that frame and the level, as it does for a Python function there: the
// comparison slot of `a == b` in Python code (a value's __ne__ comparing rules again), map or partial called
// there. The interpreter's own calls from Python code, and the method call of the interpreter that the bodies
// use, pass PY_VECTORCALL_ARGUMENTS_OFFSET; native callers of a callable found elsewhere do not. A level
// entered straight from Python code pays none: charging it would make the Python overrides of a rule tree
// cost twice what they cost in Python. From 3.14 the level owes the stack (runtime/native_stack.h), which the
// module's own stack check counts.
#if PY_VERSION_HEX >= 0x030C0000
constexpr bool kNativeBudget = true;
#if PY_VERSION_HEX < 0x030D0000
inline const void *current_frame(PyThreadState *tstate) noexcept { return tstate->cframe->current_frame; }
#else
inline const void *current_frame(PyThreadState *tstate) noexcept { return tstate->current_frame; }
#endif
#if PY_VERSION_HEX < 0x030E0000
// The units of the native budget that a Python frame entered from native code costs.
constexpr int kNativeUnits = 2;
// RecursionError when the native budget is spent, as Py_EnterRecursiveCall raises it (without its fatal
// error for an overflow while the error of another is being made: a level is refused instead).
bool native_budget_overflow(PyThreadState *tstate, const char *where) noexcept;
inline bool pay_native_budget(PyThreadState *tstate, ThreadLocal &) noexcept {
    if (tstate->c_recursion_remaining < kNativeUnits && native_budget_overflow(tstate, kCallWhere)) return false;
    tstate->c_recursion_remaining -= kNativeUnits;
    return true;
}
inline void repay_native_budget(PyThreadState *tstate, ThreadLocal &) noexcept {
    tstate->c_recursion_remaining += kNativeUnits;
}
#else
// The native stack of a Python frame entered from native code, as measured on 3.14 (a map calling a function:
// about 1,020 bytes a level, against the module's 350).
constexpr std::uintptr_t kNativeFrameStack = 1024;
inline bool pay_native_budget(PyThreadState *, ThreadLocal &thread) noexcept {
    thread.stack_debt += kNativeFrameStack;
    return true;
}
inline void repay_native_budget(PyThreadState *, ThreadLocal &thread) noexcept {
    thread.stack_debt -= kNativeFrameStack;
}
#endif
#else
constexpr bool kNativeBudget = false;
#endif

// The entered frame while the module makes a method call through the interpreter (ModuleMadeCall below):
// an address that no frame has.
inline constexpr char kModuleCallMarker = 0;

// Whether a vectorcall entry's caller is native code: the interpreter's calls from Python code pass
// PY_VECTORCALL_ARGUMENTS_OFFSET in nargs.
inline bool entered_from_native(Py_ssize_t nargs) noexcept {
    return !(static_cast<size_t>(nargs) & PY_VECTORCALL_ARGUMENTS_OFFSET);
}

// An interpreter-entered level, for the duration of the call: pays the native budget where a Python frame
// would, and records the frame for the levels it enters in turn. `from_native`: native code made the call
// (a call slot is always called so).
class EnteredLevel {
public:
#if PY_VERSION_HEX >= 0x030C0000
    EnteredLevel(PyThreadState *tstate, bool from_native) noexcept : tstate_(tstate) {
        ThreadLocal &thread = this_thread();
        const void *frame = current_frame(tstate);
        outer_ = thread.entered_frame;
        // The module's own method calls pass no PY_VECTORCALL_ARGUMENTS_OFFSET, but stand for Python code's.
        if (frame == outer_ || !outer_ || (from_native && outer_ != &kModuleCallMarker)) {
            if (!pay_native_budget(tstate, thread)) return;
            paid_ = true;
        }
        refused_ = false;
        thread.entered_frame = frame;
    }
    ~EnteredLevel() {
        if (refused_) return;
        ThreadLocal &thread = this_thread();
        thread.entered_frame = outer_;
        if (paid_) repay_native_budget(tstate_, thread);
    }
    bool refused() const noexcept { return refused_; }

private:
    PyThreadState *tstate_;
    const void *outer_;
    bool paid_ = false;
    bool refused_ = true;
#else
    EnteredLevel(PyThreadState *, bool) noexcept {}
    ~EnteredLevel() {}
    bool refused() const noexcept { return false; }
#endif
    EnteredLevel(const EnteredLevel &) = delete;
    EnteredLevel &operator=(const EnteredLevel &) = delete;
};

// A method call that the module makes itself through the interpreter's method call, which enters a method
// object through its vectorcall entry: the Python class makes the same call from Python code, where it pays
// no native budget, so the entry must not take the module's frame for the one of an outer level.
class ModuleMadeCall {
public:
#if PY_VERSION_HEX >= 0x030C0000
    ModuleMadeCall() noexcept : outer_(this_thread().entered_frame) {
        this_thread().entered_frame = &kModuleCallMarker;
    }
    ~ModuleMadeCall() { this_thread().entered_frame = outer_; }

private:
    const void *outer_;
#else
    ModuleMadeCall() noexcept {}
    ~ModuleMadeCall() {}
#endif
    ModuleMadeCall(const ModuleMadeCall &) = delete;
    ModuleMadeCall &operator=(const ModuleMadeCall &) = delete;
};

// 3.7 only: the slots of a class (a comparison's __eq__, say) call a method object through a bound method
// that they make of it (function_descr_get), and the interpreter counts the bound method's call besides the
// method object's; a Python function they call unbound, counted once. A comparison the module makes opens a
// refund for its duration: the first method object bound to an instance while it runs takes it, and the
// extra unit is given back until the comparison ends. So a level of a structure compared through the module
// costs what a Python one costs, however the comparison reaches the next level: the values compared
// directly, a list or a dictionary holding them, a value's Python __ne__ that compares rules again. A
// comparison that binds no method object gives nothing back.
class ComparisonRefund {
public:
#if PY_VERSION_HEX < 0x03080000
    ComparisonRefund() noexcept : outer_(this_thread().open_refund) { this_thread().open_refund = this; }
    ~ComparisonRefund() {
        this_thread().open_refund = outer_;
        if (taken_) ++current_thread()->recursion_depth;
    }
    // A method object bound to an instance: the open refund, if any, is taken.
    static void take_at_binding() noexcept {
        ThreadLocal &thread = this_thread();
        auto *open = static_cast<ComparisonRefund *>(thread.open_refund);
        if (!open) return;
        thread.open_refund = nullptr;
        open->taken_ = true;
        --current_thread()->recursion_depth;
    }

private:
    void *outer_;
    bool taken_ = false;
#else
    ComparisonRefund() noexcept {}
    ~ComparisonRefund() {}
    static void take_at_binding() noexcept {}
#endif
    ComparisonRefund(const ComparisonRefund &) = delete;
    ComparisonRefund &operator=(const ComparisonRefund &) = delete;
};

// 3.7 only: the outermost level, entered while no other runs on the thread, has no comparison of the module's
// around it to give the bound method's unit back. Entered from Python code's own comparison (`a == b` in a
// Python frame, whose class slot made the bound method) it gives that unit back itself, for its duration.
class OutermostComparisonRefund {
public:
#if PY_VERSION_HEX < 0x03080000
    OutermostComparisonRefund() noexcept : tstate_(current_thread()) {
        if (this_thread().levels_in_progress++ == 0 && compat::current_frame_compares(tstate_)) {
            taken_ = true;
            --tstate_->recursion_depth;
        }
    }
    ~OutermostComparisonRefund() {
        --this_thread().levels_in_progress;
        if (taken_) ++tstate_->recursion_depth;
    }

private:
    PyThreadState *tstate_;
    bool taken_ = false;
#else
    OutermostComparisonRefund() noexcept {}
    ~OutermostComparisonRefund() {}
#endif
    OutermostComparisonRefund(const OutermostComparisonRefund &) = delete;
    OutermostComparisonRefund &operator=(const OutermostComparisonRefund &) = delete;
};

}  // namespace recursion_budget
}  // namespace vostrel
