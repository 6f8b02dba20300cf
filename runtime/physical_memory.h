#pragma once
// The memory the daemon sizes its bounds from: the smallest of the host's
// physical memory, the limit of the cgroup it runs in (or of any cgroup above
// that one) and, in a 32-bit process, the address space it has left. Files
// under /proc and /sys are read below the platform roots, so tests point the
// sizing at fixture trees.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tavlink {

enum class MemorySource { Physical, CgroupV2, CgroupV1, AddressSpace, Unknown };

struct SizedMemory {
    std::uint64_t bytes = 0;
    MemorySource source = MemorySource::Unknown;
    // The cgroup whose limit it is, as /proc/self/cgroup names it.
    std::string cgroup;
};

// What the sizing takes besides the cgroup files; 0 physical when unknown.
struct MemoryFacts {
    std::uint64_t physical = 0;
    std::optional<std::uint64_t> addressSpace;
};

// The process's figures: sysconf, and the address space on a 32-bit build.
MemoryFacts processMemoryFacts();
// 3 GiB less what /proc/self/maps lists; none when unreadable.
std::optional<std::uint64_t> addressSpaceLeft();
// From the facts and the cgroup files below the roots. Without physical
// memory a cgroup limit is taken as it is; with neither, Unknown and 0.
SizedMemory sizeMemory(const MemoryFacts& facts);
// Sized once, on first use, from processMemoryFacts().
const SizedMemory& hostMemory();
// "physical memory", "cgroup v2 /system.slice/x.service", ...
std::string describeMemorySource(const SizedMemory& memory);

}  // namespace tavlink
