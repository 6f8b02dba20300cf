/*
 * Converts CLOCK_MONOTONIC to milliseconds, dropping the sub-millisecond part of the nanoseconds.
 */
#include "runtime/monotonic_clock.h"

#include <ctime>

namespace tavlink {

std::int64_t monotonicMillis() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace tavlink
