#pragma once
// Milliseconds of the monotonic clock, for activity times, deadlines and how
// long memory has been held: never moved by a change of the wall clock.
#include <cstdint>

namespace tavlink {

std::int64_t monotonicMillis();

}  // namespace tavlink
