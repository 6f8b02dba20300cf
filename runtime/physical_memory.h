#pragma once
#include <cstddef>
#include <cstdint>

namespace tavlink {

// One part in `parts` of the host's physical memory, at most `most` bytes;
// an eighth of `most` when the size cannot be read.
std::size_t shareOfPhysicalMemory(unsigned parts, std::uint64_t most);

}  // namespace tavlink
