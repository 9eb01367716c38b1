// The current thread's native stack bounds, through each platform's own call.
#include <Python.h>

#include "runtime/native_stack.h"

#if defined(_WIN32)
#include <windows.h>
#elif defined(__APPLE__)
#include <pthread.h>
#elif defined(__linux__) || defined(__unix__)
#include <pthread.h>
#endif

// glibc 2.34 moved the threads' calls into libc under new versions and kept the old ones beside them. The
// wheels promise the oldest glibc of their platform, so the two calls bind to the versions every glibc has
// (in libpthread before 2.34, which every interpreter loads); the compiler's default would be the newest.
#if defined(__linux__) && defined(__GLIBC__) && (defined(__GNUC__) || defined(__clang__))
#if defined(__x86_64__)
#define VOSTREL_GLIBC_BASE "GLIBC_2.2.5"
#elif defined(__aarch64__)
#define VOSTREL_GLIBC_BASE "GLIBC_2.17"
#endif
#ifdef VOSTREL_GLIBC_BASE
__asm__(".symver pthread_getattr_np,pthread_getattr_np@" VOSTREL_GLIBC_BASE);
__asm__(".symver pthread_attr_getstack,pthread_attr_getstack@" VOSTREL_GLIBC_BASE);
#endif
#endif

#include <cstddef>

namespace vostrel {
namespace native_stack {

namespace {

// Room kept free below the deepest level that is let in: enough for the module's frames of one level, the
// Python code of an override it calls, and the unwinding with its traceback entries. An eighth of the stack
// (a 1 MiB thread keeps 128 KiB), at least 64 KiB and at most 1 MiB; scaled for a sanitizer build. The
// floor of 64 KiB is no more than a quarter of a small stack (a thread started with
// threading.stack_size(65536), or by native code with a small stack), so that the levels that fit in the
// rest still run: only the level that could not fit there is refused.
std::size_t margin_for(std::size_t size) noexcept {
    constexpr std::size_t kMin = (static_cast<std::size_t>(64) << 10) * kSanitizerScale;
    constexpr std::size_t kMax = (static_cast<std::size_t>(1) << 20) * kSanitizerScale;
    std::size_t margin = size / 8 * kSanitizerScale;
    std::size_t least = kMin < size / 4 ? kMin : size / 4;
    if (margin < least) margin = least;
    if (margin > kMax) margin = kMax;
    return margin;
}

// The stack's lowest address and its size, or false.
bool thread_bounds(std::uintptr_t &low, std::size_t &size) noexcept {
#if defined(_WIN32)
    ULONG_PTR lowest = 0, highest = 0;
    GetCurrentThreadStackLimits(&lowest, &highest);
    if (highest <= lowest) return false;
    low = static_cast<std::uintptr_t>(lowest);
    size = static_cast<std::size_t>(highest - lowest);
    return true;
#elif defined(__APPLE__)
    pthread_t self = pthread_self();
    auto high = reinterpret_cast<std::uintptr_t>(pthread_get_stackaddr_np(self));
    size = pthread_get_stacksize_np(self);
    if (size == 0 || high < size) return false;
    low = high - size;
    return true;
#elif defined(__linux__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
    void *address = nullptr;
    std::size_t found = 0;
    int failed = pthread_attr_getstack(&attr, &address, &found);
    pthread_attr_destroy(&attr);
    if (failed || !address || found == 0) return false;
    low = reinterpret_cast<std::uintptr_t>(address);
    size = found;
    return true;
#else
    (void)low;
    (void)size;
    return false;
#endif
}

}  // namespace

void find_bounds(ThreadLocal &thread) noexcept {
    std::uintptr_t low = 0;
    std::size_t size = 0;
    thread.stack_known = true;
    if (thread_bounds(low, size)) {
        thread.stack_low = low;
        thread.stack_high = low + size;
        thread.stack_floor = low + margin_for(size);
    } else {
        thread.stack_low = ~static_cast<std::uintptr_t>(0);
        thread.stack_high = 0;
        thread.stack_floor = 0;
    }
}

namespace {

// The stack the levels on a stack of its own may take below the first one: small enough for any stack that
// Python code runs on to hold, besides the frames above that level and the unwinding below it.
constexpr std::uintptr_t kForeignAllowance = (static_cast<std::uintptr_t>(64) << 10) * kSanitizerScale;
// Farther below the first level than any stack reaches: such a frame stands on another stack.
constexpr std::uintptr_t kForeignReach = static_cast<std::uintptr_t>(64) << 20;

}  // namespace

bool foreign_exhausted(ThreadLocal &thread, std::uintptr_t here) noexcept {
    std::uintptr_t anchor = thread.foreign_anchor;
    if (anchor == 0 || here > anchor || anchor - here > kForeignReach) {
        thread.foreign_anchor = here;
        return false;
    }
    return anchor - here + thread.stack_debt > kForeignAllowance;
}

#if !defined(_MSC_VER) && !defined(__GNUC__) && !defined(__clang__)
std::uintptr_t local_address() noexcept {
    volatile char here = 0;
    return reinterpret_cast<std::uintptr_t>(&here);
}
#endif

}  // namespace native_stack
}  // namespace vostrel
