// The memory the daemon sizes itself from, against cgroup fixture trees, and
// the bounds it scales from that figure.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/limits.h"
#include "runtime/memory_bounds.h"
#include "runtime/physical_memory.h"
#include "runtime/platform_paths.h"
#include "tests/support/temp_dir.h"

namespace tavlink {
namespace {

using test::TempDir;
using test::writeFile;

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kGiB = 1ull << 30;
const std::string kService = "/system.slice/tavlinkd.service";

class CgroupFixture : public ::testing::Test {
protected:
    // SetUp points every platform root at this test's temporary sys, proc and dev trees, so the
    // code under test reads only fixture files. TearDown hands setRoots an empty set before the
    // directory is destroyed.
    void SetUp() override { platform::setRoots({dir.file("sys"), dir.file("proc"), dir.file("dev")}); }
    void TearDown() override { platform::setRoots({}); }
    // Writes a file given relative to the temporary directory, such as "proc/self/cgroup" or
    // "sys/fs/cgroup/memory.max".
    void file(const std::string& relative, const std::string& content) { writeFile(dir.file(relative), content); }
    TempDir dir;
};

// One sizing scenario: the text of proc/self/cgroup, the cgroup files to create, the facts handed
// to sizeMemory, and the bytes, source and cgroup path it must report.
struct SizingCase {
    const char* name;
    std::string procCgroup;
    std::vector<std::pair<std::string, std::string>> files;  // below sys/fs/cgroup
    // As the cases use it, the first figure is physical memory and the second an optional
    // address-space figure; 0 physical memory appears in the cases with no usable physical figure.
    MemoryFacts facts;
    std::uint64_t bytes;
    MemorySource source;
    // The cgroup whose limit won. It is empty whenever the result came from physical memory, the
    // address space or nothing.
    std::string cgroup;
};

// Expects the smallest of the cgroup limit, physical memory and the address space to win. With 1
// GiB in memory.max, 2 GiB physical and 700 MiB of address space, the answer is 700 MiB from
// AddressSpace. A limit of 32 GiB against 2 GiB physical falls back to Physical.
TEST_F(CgroupFixture, SizesFromTheSmallestOfMemoryCgroupAndAddressSpace) {
    // Pure v2 hosts list one "0::" line. The hybrid text also carries numbered v1 lines, one of
    // them naming the memory controller.
    const std::string v2 = "0::" + kService + "\n";
    const std::string hybrid = "12:pids:" + kService + "\n4:memory:" + kService + "\n0::" + kService + "\n";
    // The fixture limits are exact binary figures: 268435456 is 256 MiB, 536870912 is 512 MiB and
    // 805306368 is 768 MiB. The v1 figure 9223372036854771712 is expected to count as no limit. In
    // the parent cases the reported cgroup is the ancestor that set the limit. In the container
    // case, proc names a deep path but only the mount root holds memory.max, and "/" is reported.
    const SizingCase cases[] = {
        {"v2 limit of its own cgroup", v2, {{"cgroup.controllers", "memory\n"},
          {"system.slice/tavlinkd.service/memory.max", "268435456\n"}}, {24 * kGiB, {}},
         256 * kMiB, MemorySource::CgroupV2, kService},
        {"v2 limit held by a parent", v2, {{"cgroup.controllers", "memory\n"},
          {"system.slice/memory.max", "536870912\n"}, {"system.slice/memory.high", "max\n"},
          {"system.slice/tavlinkd.service/memory.max", "max\n"}}, {24 * kGiB, {}},
         512 * kMiB, MemorySource::CgroupV2, "/system.slice"},
        {"v2 memory.high below memory.max", v2, {{"cgroup.controllers", "memory\n"},
          {"system.slice/tavlinkd.service/memory.max", "1073741824\n"},
          {"system.slice/tavlinkd.service/memory.high", "805306368\n"}}, {24 * kGiB, {}},
         768 * kMiB, MemorySource::CgroupV2, kService},
        {"v2 max everywhere", v2, {{"cgroup.controllers", "memory\n"},
          {"system.slice/memory.max", "max\n"}, {"system.slice/tavlinkd.service/memory.max", "max\n"}},
         {2 * kGiB, {}}, 2 * kGiB, MemorySource::Physical, ""},
        {"v2 limit above physical memory", v2, {{"cgroup.controllers", "memory\n"},
          {"system.slice/tavlinkd.service/memory.max", "34359738368\n"}}, {2 * kGiB, {}},
         2 * kGiB, MemorySource::Physical, ""},
        {"v2 inside a container, whose cgroup is the mount's root", "0::/machine/box7/payload\n",
         {{"cgroup.controllers", "memory\n"}, {"memory.max", "402653184\n"}}, {8 * kGiB, {}},
         384 * kMiB, MemorySource::CgroupV2, "/"},
        {"v1 memory controller of a hybrid host", hybrid, {{"unified/cgroup.procs", "1\n"},
          {"memory/system.slice/tavlinkd.service/memory.limit_in_bytes", "536870912\n"},
          {"memory/memory.limit_in_bytes", "9223372036854771712\n"}}, {4 * kGiB, {}},
         512 * kMiB, MemorySource::CgroupV1, kService},
        {"v1 limit held by a parent", "3:cpuacct,memory:" + kService + "\n",
         {{"memory/system.slice/memory.limit_in_bytes", "301989888\n"},
          {"memory/system.slice/tavlinkd.service/memory.limit_in_bytes", "9223372036854771712\n"}},
         {4 * kGiB, {}}, 288 * kMiB, MemorySource::CgroupV1, "/system.slice"},
        {"v1 without a limit", "4:memory:" + kService + "\n",
         {{"memory/system.slice/tavlinkd.service/memory.limit_in_bytes", "9223372036854771712\n"}},
         {4 * kGiB, {}}, 4 * kGiB, MemorySource::Physical, ""},
        {"32-bit address space below memory and cgroup", v2, {{"cgroup.controllers", "memory\n"},
          {"system.slice/tavlinkd.service/memory.max", "1073741824\n"}}, {2 * kGiB, 700 * kMiB},
         700 * kMiB, MemorySource::AddressSpace, ""},
        {"cgroup below the 32-bit address space", v2, {{"cgroup.controllers", "memory\n"},
          {"system.slice/tavlinkd.service/memory.max", "268435456\n"}}, {1 * kGiB, 700 * kMiB},
         256 * kMiB, MemorySource::CgroupV2, kService},
        {"no physical figure, a cgroup limit", v2, {{"cgroup.controllers", "memory\n"},
          {"system.slice/tavlinkd.service/memory.max", "268435456\n"}}, {0, {}},
         256 * kMiB, MemorySource::CgroupV2, kService},
        {"nothing readable", "", {}, {0, {}}, 0, MemorySource::Unknown, ""},
    };
    // Each case starts from empty sys and proc trees, so no cgroup file from an earlier case can
    // change the result.
    for (const SizingCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir.file("sys"));
        std::filesystem::remove_all(dir.file("proc"));
        // An empty procCgroup writes no file at all, which is how the "nothing readable" case gets
        // 0 bytes and Unknown.
        if (!c.procCgroup.empty()) file("proc/self/cgroup", c.procCgroup);
        for (const auto& [path, content] : c.files) file("sys/fs/cgroup/" + path, content);
        const SizedMemory sized = sizeMemory(c.facts);
        EXPECT_EQ(c.bytes, sized.bytes);
        EXPECT_EQ(c.source, sized.source);
        EXPECT_EQ(c.cgroup, sized.cgroup);
    }
}

// The usable figure is 3 GiB minus the summed lengths of all mappings. No maps file or an
// unparseable line yields no value. Mapping everything leaves 0, not a negative figure.
TEST_F(CgroupFixture, AddressSpaceLeftIsThreeGibibytesLessWhatIsMapped) {
    EXPECT_FALSE(addressSpaceLeft().has_value());
    // The mappings are 1 MiB, 32 MiB (0xb6c00000 to 0xb8c00000) and 1 MiB, so 34 MiB is
    // subtracted.
    file("proc/self/maps",
         "00400000-00500000 r-xp 00000000 08:01 1234 /usr/sbin/tavlinkd\n"
         "b6c00000-b8c00000 rw-p 00000000 00:00 0\n"
         "bef00000-bf000000 rw-p 00000000 00:00 0 [stack]\n");
    EXPECT_EQ(3 * kGiB - 34 * kMiB, addressSpaceLeft());
    // This single mapping spans 0xc0000000 bytes, which is exactly 3 GiB, so nothing is left.
    file("proc/self/maps", "10000000-d0000000 rw-p 00000000 00:00 0\n");
    EXPECT_EQ(0u, addressSpaceLeft());
    file("proc/self/maps", "not a mapping\n");
    EXPECT_FALSE(addressSpaceLeft().has_value());
}

// The three budgets are given in MiB and multiplied by kMiB when compared. cap is the expected
// connection cap.
struct BoundsCase {
    std::uint64_t memory;
    std::uint64_t receive, reply, frameBody;  // MiB
    std::size_t cap;
};

// These checks must hold for every memory size. All budgets together stay within half the memory.
// After the kept frame bodies, the frame-body budget still has room for one largest frame body.
// One connection's backlog never exceeds its whole budget, and at least one connection is allowed.
void expectWithinHalfAndOneMessageFits(const MemoryBounds& b) {
    EXPECT_LE(b.total(), b.memory / 2);
    EXPECT_GE(b.frameBodyBudget - b.frameBodyKept, kLargestFrameBody);
    EXPECT_LE(b.receivePerConnection, b.receiveBudget);
    EXPECT_LE(b.replyPerConnection, b.replyBudget);
    EXPECT_GE(b.connectionCap, 1u);
}

TEST(MemoryBounds, ScaleWithMemoryWithinHalfOfIt) {
    // At 24 GiB the figures are 128, 256 and 512 MiB with a cap of 512. At 256 MiB they shrink to
    // 6, 12 and 51 MiB with a cap of 29.
    const BoundsCase cases[] = {
        {256 * kMiB, 6, 12, 51, 29},   {512 * kMiB, 24, 49, 97, 101},   {1 * kGiB, 54, 109, 218, 221},
        {2 * kGiB, 114, 229, 459, 464}, {24 * kGiB, 128, 256, 512, 512},
    };
    for (const BoundsCase& c : cases) {
        // The trace prints the memory in MiB, such as 256 for the first row.
        SCOPED_TRACE(c.memory >> 20);
        const MemoryBounds b = memoryBoundsFor(c.memory);
        EXPECT_EQ(c.receive * kMiB, b.receiveBudget);
        EXPECT_EQ(c.reply * kMiB, b.replyBudget);
        EXPECT_EQ(c.frameBody * kMiB, b.frameBodyBudget);
        EXPECT_EQ(c.cap, b.connectionCap);
        EXPECT_EQ(kConnectionMemoryMargin, b.connectionMargin);
        expectWithinHalfAndOneMessageFits(b);
    }
    // A large host keeps the figures it always had.
    const MemoryBounds large = memoryBoundsFor(24 * kGiB);
    EXPECT_EQ(kReceiveBacklogLimit, large.receivePerConnection);
    EXPECT_EQ(kSendBacklogLimit, large.replyPerConnection);
    EXPECT_EQ(kKeptFrameBodyCeiling, large.frameBodyKept);
}

TEST(MemoryBounds, EveryMemoryFromTheSmallestUpStaysWithinHalf) {
    // The step of 3 MiB plus one page lands on uneven sizes, not only round MiB figures, across
    // the range up to 5 GiB.
    for (std::uint64_t memory = kSmallestSizedMemory; memory <= 5 * kGiB; memory += 3 * kMiB + 4096) {
        SCOPED_TRACE(memory);
        expectWithinHalfAndOneMessageFits(memoryBoundsFor(memory));
    }
    // From 16 GiB up, the cap stops growing at kMaxConnections.
    for (std::uint64_t memory : {16 * kGiB, 24 * kGiB, 1024 * kGiB}) {
        EXPECT_EQ(kMaxConnections, memoryBoundsFor(memory).connectionCap);
    }
}

// Any figure below kSmallestSizedMemory, including 0, is raised to it. The resulting bounds then
// match those of the smallest size.
TEST(MemoryBounds, BelowTheSmallestTakesItsFigures) {
    const MemoryBounds smallest = memoryBoundsFor(kSmallestSizedMemory);
    for (std::uint64_t memory : {std::uint64_t{0}, 64 * kMiB, 255 * kMiB}) {
        const MemoryBounds b = memoryBoundsFor(memory);
        EXPECT_EQ(kSmallestSizedMemory, b.memory);
        EXPECT_EQ(smallest.total(), b.total());
        EXPECT_EQ(smallest.connectionCap, b.connectionCap);
    }
}

}  // namespace
}  // namespace tavlink
