#pragma once
// The budgets and counts give back exactly what they took. Giving back more
// than is held is a fault of the caller (a double release, a wrong size):
// builds with checks (the sanitizer and fuzzer builds, and any build without
// NDEBUG) stop there with a line naming the figure; a release build keeps the
// figure at zero and goes on, so such a fault cannot wrap a bound around.
#include <atomic>
#include <cstddef>

namespace tavlink {

#if defined(TAVLINK_ACCOUNTING_CHECKS) || !defined(NDEBUG)
inline constexpr bool kAccountingChecks = true;
#else
inline constexpr bool kAccountingChecks = false;
#endif

[[noreturn]] void accountingFault(const char* figure, std::size_t held, std::size_t released);

// What may be taken off `held` when `released` is given back: all of it, or
// (past a fault, in a release build) what is held.
inline std::size_t releasable(const char* figure, std::size_t held, std::size_t released) {
    if (released <= held) return released;
    if constexpr (kAccountingChecks) accountingFault(figure, held, released);
    return held;
}

// The same on an atomic figure; what was taken off.
inline std::size_t releaseFrom(std::atomic<std::size_t>& held, const char* figure, std::size_t released,
                               std::memory_order order = std::memory_order_relaxed) {
    std::size_t now = held.load(std::memory_order_relaxed);
    std::size_t taken = 0;
    do {
        taken = releasable(figure, now, released);
    } while (!held.compare_exchange_weak(now, now - taken, order, std::memory_order_relaxed));
    return taken;
}

}  // namespace tavlink
