#pragma once
// A client that floods without reading: the same bytes sent again and again.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

namespace tavlink::test {

// Sends `bytes` again and again, as far as the socket takes them, never
// reading, pausing `between` after each round, until stopped; a round (a
// whole number of frames) is never cut short. Ends early when the socket fails.
void sendRepeatedly(int fd, const std::vector<std::uint8_t>& bytes, std::chrono::milliseconds between,
                    const std::atomic<bool>& stop);

}  // namespace tavlink::test
