/*
 * Finds how much memory the process can use. It starts from physical memory reported by sysconf
 * and lowers it to any memory limit found in the process's cgroup or its ancestors, under v1 or
 * v2. In a 32-bit build it lowers it further to the address space still unmapped. Each line of
 * /proc/self/cgroup selects a hierarchy, smallestLimit walks from that cgroup up to the root, and
 * takeSmaller keeps a limit only when it is below what was found so far. hostMemory runs this once
 * and caches the answer.
 */
#include "runtime/physical_memory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

#include "runtime/platform_paths.h"
#include "runtime/text_helpers.h"

namespace tavlink {
namespace {

// What a 32-bit process may map on the kernels it runs on (the 3/1 split).
constexpr std::uint64_t kAddressSpace = 3ull << 30;

// Returns the whole file as text, and nullopt only when it cannot be opened.
std::optional<std::string> readSmallFile(const std::string& path) {
    std::ifstream file(path);
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

bool isDirectory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A byte count as the cgroup files write it; "max", "-1" and junk are none.
std::optional<std::uint64_t> readLimit(const std::string& path) {
    const auto text = readSmallFile(path);
    if (!text) return std::nullopt;
    const auto parsed = parseLeadingInteger(*text);
    if (!parsed || parsed->value <= 0) return std::nullopt;
    return static_cast<std::uint64_t>(parsed->value);
}

struct Found {
    std::uint64_t bytes = 0;
    std::string cgroup;
};

// The smallest of the files' limits in the cgroup and every one above it
// (a parent's limit holds its children), below `physical` when that is known.
// The walk starts at the deepest directory the mount shows: inside a
// container the mount's root is already the container's own cgroup.
std::optional<Found> smallestLimit(const std::string& mount, std::string cgroup,
                                   std::initializer_list<const char*> files, std::uint64_t physical) {
    std::optional<Found> best;
    // For cgroup /a/b under mount M this reads M/a/b, then M/a, then M itself. Directories the
    // mount does not show are skipped. Limits at or above physical memory are ignored because they
    // bind nothing. On a tie the deeper cgroup, read first, is kept.
    while (true) {
        const std::string dir = mount + (cgroup == "/" ? "" : cgroup);
        if (isDirectory(dir)) {
            for (const char* name : files) {
                const auto limit = readLimit(dir + "/" + name);
                if (!limit || (physical != 0 && *limit >= physical)) continue;
                if (!best || *limit < best->bytes) best = Found{*limit, cgroup};
            }
        }
        if (cgroup == "/" || cgroup.empty()) return best;
        const std::size_t slash = cgroup.rfind('/');
        // The path starts with '/', as parseCgroupLine requires, so each step drops one component
        // until only "/" is left.
        cgroup = slash == 0 ? "/" : cgroup.substr(0, slash);
    }
}

struct CgroupLine {
    bool unified = false;  // "0::/path"
    bool memory = false;   // a v1 hierarchy with the memory controller
    std::string path;
};

// A line reads id:controllers:path. "4:cpu,memory:/a" sets memory, and "0::/a" is the unified
// hierarchy. Lines with fewer than two colons, or with a path not starting with '/', are rejected.
std::optional<CgroupLine> parseCgroupLine(std::string_view line) {
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    CgroupLine out;
    out.path = std::string(line.substr(second + 1));
    if (out.path.empty() || out.path.front() != '/') return std::nullopt;
    out.unified = id == "0" && controllers.empty();
    std::size_t at = 0;
    // Splits on commas, and the <= lets the last name through, even an empty one: "cpu,memory"
    // yields "cpu" and then "memory".
    while (at <= controllers.size()) {
        const std::size_t comma = std::min(controllers.find(',', at), controllers.size());
        if (controllers.substr(at, comma - at) == "memory") out.memory = true;
        at = comma + 1;
    }
    return out;
}

std::string unifiedMount() {
    const std::string root = platform::sysPath("fs/cgroup");
    // A cgroup.controllers file at the top means a pure v2 mount; otherwise v2 is taken to be
    // mounted under unified.
    std::ifstream probe(root + "/cgroup.controllers");
    return probe ? root : platform::sysPath("fs/cgroup/unified");
}

void takeSmaller(SizedMemory& memory, const std::optional<Found>& found, MemorySource source) {
    // A limit replaces memory when nothing is known yet (0 bytes) or when it is strictly smaller.
    if (!found || (memory.bytes != 0 && found->bytes >= memory.bytes)) return;
    memory = SizedMemory{found->bytes, source, found->cgroup};
}

void applyCgroupLimits(SizedMemory& memory, std::uint64_t physical) {
    const auto text = readSmallFile(platform::procPath("self/cgroup"));
    if (!text) return;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        const auto entry = parseCgroupLine(line);
        if (!entry) continue;
        if (entry->unified) {
            // For v2, both the hard limit and the throttling threshold count as limits.
            takeSmaller(memory, smallestLimit(unifiedMount(), entry->path, {"memory.max", "memory.high"}, physical),
                        MemorySource::CgroupV2);
        } else if (entry->memory) {
            takeSmaller(memory,
                        smallestLimit(platform::sysPath("fs/cgroup/memory"), entry->path,
                                      {"memory.limit_in_bytes"}, physical),
                        MemorySource::CgroupV1);
        }
    }
}

}  // namespace

// Each line of /proc/self/maps begins "start-end" in hexadecimal. Under a
// user-mode emulator these are the emulated process's own, where its status
// file would give the emulator's.
std::optional<std::uint64_t> addressSpaceLeft() {
    const auto text = readSmallFile(platform::procPath("self/maps"));
    if (!text) return std::nullopt;
    std::istringstream lines(*text);
    std::string line;
    std::uint64_t mapped = 0;
    while (std::getline(lines, line)) {
        char* end = nullptr;
        const std::uint64_t start = std::strtoull(line.c_str(), &end, 16);
        // A line not in start-end form makes the whole answer unknown rather than an undercount.
        if (*end != '-') return std::nullopt;
        const std::uint64_t stop = std::strtoull(end + 1, nullptr, 16);
        mapped += stop > start ? stop - start : 0;
    }
    // The mapped total is subtracted from kAddressSpace, floored at 0 when the mappings exceed it.
    return mapped < kAddressSpace ? kAddressSpace - mapped : 0;
}

MemoryFacts processMemoryFacts() {
    MemoryFacts facts;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    // A sysconf failure leaves physical at 0, which means unknown.
    if (pages > 0 && pageSize > 0) {
        facts.physical = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
    }
    // Only builds with pointers under 8 bytes read the maps; elsewhere addressSpace stays empty.
    if constexpr (sizeof(void*) < 8) facts.addressSpace = addressSpaceLeft();
    return facts;
}

SizedMemory sizeMemory(const MemoryFacts& facts) {
    SizedMemory memory;
    // Physical memory is taken first, then a smaller cgroup limit, then a smaller address space.
    // So 8 GiB physical, a 2 GiB cgroup limit and 1.5 GiB of address space left give 1.5 GiB from
    // AddressSpace.
    if (facts.physical != 0) memory = SizedMemory{facts.physical, MemorySource::Physical, {}};
    applyCgroupLimits(memory, facts.physical);
    if (facts.addressSpace && (memory.bytes == 0 || *facts.addressSpace < memory.bytes)) {
        memory = SizedMemory{*facts.addressSpace, MemorySource::AddressSpace, {}};
    }
    return memory;
}

const SizedMemory& hostMemory() {
    static const SizedMemory memory = sizeMemory(processMemoryFacts());
    return memory;
}

std::string describeMemorySource(const SizedMemory& memory) {
    switch (memory.source) {
        case MemorySource::Physical: return "physical memory";
        // The cgroup path is appended so the text names the cgroup whose limit was taken.
        case MemorySource::CgroupV2: return "cgroup v2 " + memory.cgroup;
        case MemorySource::CgroupV1: return "cgroup v1 " + memory.cgroup;
        case MemorySource::AddressSpace: return "address space left";
        case MemorySource::Unknown: break;
    }
    return "unknown";
}

}  // namespace tavlink
