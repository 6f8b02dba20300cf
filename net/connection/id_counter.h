#pragma once
// One process-wide 16-bit counter numbers connections and bindings: 1 to 65535,
// then 1 again, skipping 0 and any value its caller still has in use.
#include <cstdint>
#include <functional>

namespace tavlink {

// inUse is called without the counter's lock held (it may take list locks).
// When every value is in use the last one tried is returned.
std::uint16_t takeId(const std::function<bool(std::uint16_t)>& inUse = {});

// Tests only.
void setIdCounter(std::uint16_t value);

}  // namespace tavlink
