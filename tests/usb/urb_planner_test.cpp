/*
 * Checks how transfers are split into usbdevfs URBs. Bulk and control transfers become pieces no
 * longer than a size limit, carrying continuation and short-not-ok flags. Isochronous packets are
 * grouped into URBs under a byte limit and a 128-packet limit. The limits are chosen from the
 * kernel release, and the control timeout is clamped. The limits are global state set by setters,
 * so tests that change them reset to the small sizes before returning. The last test points the
 * platform proc root at a temporary directory to supply its own osrelease file.
 */
#include "usb/urb_planner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <linux/usbdevice_fs.h>

#include "usb/urb_limits.h"

namespace tavlink {
namespace {

// These are shorthands for the usbdevfs flag bits used in the expected tables.
constexpr std::uint32_t kCont = USBDEVFS_URB_BULK_CONTINUATION;
constexpr std::uint32_t kSnok = USBDEVFS_URB_SHORT_NOT_OK;

struct BulkCase {
    const char* name;
    std::uint64_t length;
    bool in;
    bool shortNotOk;
    std::uint64_t limit;
    // Each expected pair holds one URB's length and its flags, in order.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> urbs;  // length, flags
};

// 40000 bytes at a 16384 limit split into 16384 + 16384 + 7232. Every piece after the first
// carries CONTINUATION. IN pieces that are followed by another piece carry SHORT_NOT_OK, and the
// last piece gets it only when shortNotOk is asked for. OUT pieces never get it. A zero-length
// transfer still yields one empty URB.
TEST(UrbPlanner, BulkSplitsAtTheLimitWithContinuationAndShortFlags) {
    const BulkCase cases[] = {
        {"in 40000 short ok", 40000, true, false, 16384, {{16384, kSnok}, {16384, kSnok | kCont}, {7232, kCont}}},
        {"in 40000 short not ok", 40000, true, true, 16384,
         {{16384, kSnok}, {16384, kSnok | kCont}, {7232, kSnok | kCont}}},
        {"out never short-not-ok", 40000, false, true, 16384, {{16384, 0}, {16384, kCont}, {7232, kCont}}},
        {"exact multiple", 32768, true, false, 16384, {{16384, kSnok}, {16384, kCont}}},
        {"zero length is one empty urb", 0, true, false, 16384, {{0, 0}}},
        {"zero length short not ok", 0, true, true, 16384, {{0, kSnok}}},
        {"large limit keeps one urb", 52428800, true, false, kLargeUrbSize, {{52428800, 0}}},
    };
    for (const BulkCase& c : cases) {
        SCOPED_TRACE(c.name);
        const UrbPlan pieces = planBulkUrbs(c.length, c.in, c.shortNotOk, c.limit);
        ASSERT_EQ(pieces.size(), c.urbs.size());
        std::uint64_t offset = 0;
        // Pieces must be contiguous, with each offset equal to the sum of the earlier lengths, and
        // only the final one marked last.
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            EXPECT_EQ(pieces[i].offset, offset);
            EXPECT_EQ(pieces[i].length, c.urbs[i].first);
            EXPECT_EQ(pieces[i].flags, c.urbs[i].second) << "urb " << i;
            EXPECT_EQ(pieces[i].last, i + 1 == pieces.size());
            offset += pieces[i].length;
        }
    }
}

// Each chunk is at most the limit, and every chunk carries the same flags: SHORT_NOT_OK only for
// IN with shortNotOk set.
TEST(UrbPlanner, ControlChunksRepeatTheRequestPerChunk) {
    struct Case {
        std::uint64_t wLength;
        bool in, shortNotOk;
        std::vector<std::uint64_t> lengths;
        std::uint32_t flags;
    } cases[] = {
        {0, true, true, {0}, kSnok},
        {18, true, false, {18}, 0},
        {40000, true, true, {16384, 16384, 7232}, kSnok},
        {40000, false, true, {16384, 16384, 7232}, 0},
    };
    for (const Case& c : cases) {
        const UrbPlan pieces = planControlUrbs(c.wLength, c.in, c.shortNotOk, 16384);
        ASSERT_EQ(pieces.size(), c.lengths.size()) << c.wLength;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            EXPECT_EQ(pieces[i].length, c.lengths[i]);
            EXPECT_EQ(pieces[i].flags, c.flags);
        }
    }
}

// A cut at 128 packets is counted in packetCountCuts, so 200 packets give 128 + 72 and one cut.
// With a 7000 limit, 3000-byte packets group in twos, since a third would reach 9000. 129 packets
// of 1000 fill 128000 exactly, so the split comes from size and no cut is counted. A single packet
// larger than the limit ends the plan, with oversizedPacket set and the last URB not marked last.
TEST(UrbPlanner, IsoGroupsPacketsUnderTheLimitAndCutsAt128) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> packets;
        std::uint64_t limit;
        std::vector<std::uint64_t> counts;
        unsigned cuts;
        bool oversized;
    };
    const Case cases[] = {
        {"200 x 192 under the small limit", std::vector<std::uint32_t>(200, 192), kSmallIsoUrbSize, {128, 72}, 1,
         false},
        {"exactly 128", std::vector<std::uint32_t>(128, 192), kSmallIsoUrbSize, {128}, 0, false},
        {"400 packets cut three times", std::vector<std::uint32_t>(400, 8), kSmallIsoUrbSize, {128, 128, 128, 16}, 3,
         false},
        {"size limit cuts before the packet that passes it", {3000, 3000, 3000, 3000}, 7000, {2, 2}, 0, false},
        {"a full urb whose next packet does not fit is no 128 cut", std::vector<std::uint32_t>(129, 1000), 128000,
         {128, 1}, 0, false},
        {"a packet alone above the limit stops there", {100, 9000, 100}, 8000, {1}, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IsoPlan plan = planIsoUrbs(c.packets, c.limit);
        ASSERT_EQ(plan.urbs.size(), c.counts.size());
        std::uint64_t packet = 0;
        std::uint64_t bytes = 0;
        // Packets and bytes must run on without gaps from one URB to the next, and no URB may
        // exceed the limit.
        for (std::size_t i = 0; i < plan.urbs.size(); ++i) {
            const IsoUrbPiece& urb = plan.urbs[i];
            EXPECT_EQ(urb.packetCount, c.counts[i]);
            EXPECT_EQ(urb.firstPacket, packet);
            EXPECT_EQ(urb.byteOffset, bytes);
            EXPECT_LE(urb.length, c.limit);
            for (std::uint64_t p = 0; p < urb.packetCount; ++p) bytes += c.packets[packet + p];
            packet += urb.packetCount;
            EXPECT_EQ(urb.byteOffset + urb.length, bytes);
        }
        EXPECT_EQ(plan.urbs.back().last, !c.oversized);
        EXPECT_EQ(plan.packetCountCuts, c.cuts);
        EXPECT_EQ(plan.oversizedPacket, c.oversized);
    }
}

// Releases 3.3 and above select the large limits. Lower releases, and text without a readable
// major.minor such as "5", ".5", "5..1" or empty, end with the small limits. Each case starts from
// the small limits.
TEST(UrbLimits, KernelReleaseChoosesTheLimits) {
    struct Case {
        const char* release;
        std::uint64_t urb, iso;
    } cases[] = {
        {"3.2.0", kSmallUrbSize, kSmallIsoUrbSize},
        {"3.3.1", kLargeUrbSize, kLargeUrbSize},
        {"4.19.0-21-armmp", kLargeUrbSize, kLargeUrbSize},
        {"6.1.0-18-amd64", kLargeUrbSize, kLargeUrbSize},
        {"2.6.32", kSmallUrbSize, kSmallIsoUrbSize},
        {"3.10-rc1", kLargeUrbSize, kLargeUrbSize},
        {"5", kSmallUrbSize, kSmallIsoUrbSize},
        {"", kSmallUrbSize, kSmallIsoUrbSize},
        {".5", kSmallUrbSize, kSmallIsoUrbSize},
        {"5..1", kSmallUrbSize, kSmallIsoUrbSize},
    };
    for (const Case& c : cases) {
        setUrbSizeLimits(kSmallUrbSize, kSmallIsoUrbSize);
        selectUrbSizeForKernel(c.release);
        EXPECT_EQ(urbSizeLimit(), c.urb) << c.release;
        EXPECT_EQ(isoUrbSizeLimit(), c.iso) << c.release;
    }
    setUrbSizeLimits(kSmallUrbSize, kSmallIsoUrbSize);
}

// Zero and negative values are raised to 1 second, and larger values are kept.
TEST(UrbLimits, ControlTimeoutIsNeverBelowOneSecond) {
    setControlTimeoutSeconds(0);
    EXPECT_EQ(controlTimeoutSeconds(), 1);
    setControlTimeoutSeconds(-5);
    EXPECT_EQ(controlTimeoutSeconds(), 1);
    setControlTimeoutSeconds(3);
    EXPECT_EQ(controlTimeoutSeconds(), 3);
}

}  // namespace
}  // namespace tavlink

#include "runtime/platform_paths.h"
#include "tests/support/temp_dir.h"

namespace tavlink {
namespace {

// The run starts from the large limits, so the 3.2 case shows that the small limits were actually
// applied from the osrelease file under the fixture proc root.
TEST(UrbLimits, StartUpReadsTheRunningKernelsRelease) {
    test::TempDir root;
    std::string proc = root.file("proc");
    std::filesystem::create_directories(proc + "/sys/kernel");
    const platform::Roots saved = platform::roots();
    platform::Roots fixture = saved;
    fixture.proc = proc;
    platform::setRoots(fixture);
    struct Case {
        const char* content;
        std::uint64_t limit;
    } cases[] = {{"3.2.0-4-armmp\n", kSmallUrbSize}, {"6.1.0-18-amd64\n", kLargeUrbSize}};
    for (const Case& c : cases) {
        test::writeFile(proc + "/sys/kernel/osrelease", c.content);
        setUrbSizeLimits(kLargeUrbSize, kLargeUrbSize);
        chooseUrbLimitsFromKernel();
        EXPECT_EQ(urbSizeLimit(), c.limit) << c.content;
    }
    // The saved roots and the small limits are restored for the tests that follow.
    platform::setRoots(saved);
    setUrbSizeLimits(kSmallUrbSize, kSmallIsoUrbSize);
}

}  // namespace
}  // namespace tavlink
