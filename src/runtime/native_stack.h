// How much of the current thread's native stack is left. Calls through the module nest native frames for
// every level of a rule tree or of a recursion through Python overrides, and from CPython 3.11 Python frames
// no longer do: a recursion limit raised for Python code can then let the module's levels run the thread out
// of stack. The module's recursion guard asks here, besides counting levels.
//
// The thread's stack bounds are found once per thread, through the platform's own call; a thread whose
// bounds cannot be found is never reported exhausted.
#pragma once
#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "runtime/python.h"
#include "runtime/thread_local.h"
#if defined(_MSC_VER)
#include <intrin.h>
#endif

namespace vostrel {
namespace native_stack {

// The address of the caller's frame, for comparison with the thread's stack bounds only.
#if defined(_MSC_VER)
#define VOSTREL_FRAME_ADDRESS() reinterpret_cast<std::uintptr_t>(_AddressOfReturnAddress())
#elif defined(__GNUC__) || defined(__clang__)
#define VOSTREL_FRAME_ADDRESS() reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0))
#else
#define VOSTREL_FRAME_ADDRESS() native_stack::local_address()
std::uintptr_t local_address() noexcept;
#endif

// Frames of a build with AddressSanitizer or ThreadSanitizer are several times larger than a release build's:
// the room kept free at the stack's end is scaled by this.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kSanitizerScale = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::size_t kSanitizerScale = 4;
#else
constexpr std::size_t kSanitizerScale = 1;
#endif
#else
constexpr std::size_t kSanitizerScale = 1;
#endif

// The current thread's stack runs from stack_low up (runtime/thread_local.h), and the lowest address its
// frames may reach before a level must be refused is stack_floor: the stack's low end plus a margin that
// leaves room to unwind, raise and run the handlers on the way up. Fills both; the slow path of exhausted(),
// once per thread.
void find_bounds(ThreadLocal &thread) noexcept;

// A frame outside the thread's stack runs on a stack of its own (makecontext, a fiber library's), whose bounds
// the module cannot know. From 3.11 (compat::kBoundForeignStacks) the levels there are bounded by an
// allowance measured from the first level entered on that stack: true when the frame at `here` lies deeper
// below it. A frame above that first level, or far below it, stands on another stack (or the first level
// has returned) and becomes the first level. Out of line: the slow path.
bool foreign_exhausted(ThreadLocal &thread, std::uintptr_t here) noexcept;

// True when the frame at `here`, less the stack the levels in progress owe (stack_debt), lies below the
// current thread's floor (stacks grow downwards on every platform the module is built for). A level owes
// stack where the Python frame it stands for would have used more than the level itself: from 3.14 the
// interpreter bounds recursions through Python frames by the stack they use (callable/recursion_budget.h). A
// frame outside the thread's stack is bounded as foreign_exhausted says; where the thread's bounds are
// unknown, no frame is refused.
inline bool exhausted(std::uintptr_t here) noexcept {
    ThreadLocal &thread = this_thread();
    if (!thread.stack_known) find_bounds(thread);
    if (here >= thread.stack_low && here < thread.stack_high) return here < thread.stack_floor + thread.stack_debt;
    return compat::kBoundForeignStacks && thread.stack_high != 0 && foreign_exhausted(thread, here);
}

}  // namespace native_stack
}  // namespace vostrel
