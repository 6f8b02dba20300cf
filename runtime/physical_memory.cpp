#include "runtime/physical_memory.h"

#include <unistd.h>

#include <algorithm>

namespace tavlink {

std::size_t shareOfPhysicalMemory(unsigned parts, std::uint64_t most) {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return static_cast<std::size_t>(most / 8);
    const std::uint64_t share = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) / parts;
    return static_cast<std::size_t>(std::min(share, most));
}

}  // namespace tavlink
