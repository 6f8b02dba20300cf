// What a steady stream of transfers costs the heap: in-process, over a
// socketpair, with the real handlers, engine and completions and a simulated
// usbfs device whose own bookkeeping (it stands for the kernel) is not counted,
// nor is the test's client.
#include <gtest/gtest.h>

#include "server/binding_list.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/in_process_request_path.h"
#include "tests/support/protocol_client.h"
#include "tests/support/steady_transfers.h"
#include "runtime/server_state.h"
#include "usb/urb_limits.h"
#include "usb/zero_copy.h"

namespace tavlink {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kAddress = 119;
constexpr std::uint32_t kWarmUp = 200;
constexpr std::uint32_t kTransfers = 10000;

// Every record of a request and its reply comes back to a free list: the
// request's message, its buffer and bytes, the op, completion, URB contexts and
// the reply.
constexpr std::uint64_t kNetAllocationsPerTransfer = 0;
// Records the free lists lacked at first: while one reply leaves, the next
// request may already be under way, so some records are needed twice over.
constexpr std::uint64_t kFirstFew = 64;

// On the defaults, and with bulk zero copy on, where replies live in the
// device's mappings or, below the size worth mapping, in blocks of their own.
class TransferAllocations : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ASSERT_TRUE(path_.start(kAddress, "/sys/devices/sim/1-1.9"));
        runSettings().enableBulkIntZeroCopy = GetParam();
        path_.engine->setZeroCopyOk(GetParam());
        destroyZeroCopyPool();
    }

    void TearDown() override {
        if (binding_) removeBinding(binding_);
        path_.stop();
        runSettings().enableBulkIntZeroCopy = false;
        destroyZeroCopyPool();
    }

    std::unique_ptr<test::ProtocolClient> holder() {
        binding_ = 960;
        return test::connectHolder(kAddress, binding_);
    }

private:
    test::CompletingRequestPath path_;
    std::uint16_t binding_ = 0;
};

TEST_P(TransferAllocations, SteadyTransfersAllocateNothingAfterTheFirstFew) {
    test::UncountedThread client;
    auto connection = holder();
    for (const test::SteadyTransfer& c : test::steadyTransfers(kAddress)) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(test::roundTrips(*connection, c, kWarmUp));
        std::uint64_t allocations = 0;
        {
            test::AllocationCount count;
            ASSERT_TRUE(test::roundTrips(*connection, c, kTransfers));
            allocations = count.allocations();
        }
        std::printf("%s: %.3f allocations per transfer\n", c.name, static_cast<double>(allocations) / kTransfers);
        EXPECT_LE(allocations, kNetAllocationsPerTransfer * kTransfers + kFirstFew);
    }
}

// A client streaming bulk data keeps several transfers in flight, and bodies
// beyond the reader's inbox take other paths (kept body pages for OUT data,
// larger reply areas for IN): each size must reach the same steady state.
TEST_P(TransferAllocations, BulkTransfersOfEachSizeInFlightAllocateNothingAfterTheFirstFew) {
    struct Case {
        test::SteadyTransfer transfer;
        std::uint32_t count;
    };
    const Case cases[] = {
        {test::bulkTransfer("bulk IN 16 KiB", kAddress, true, 16 * 1024), 600},
        {test::bulkTransfer("bulk OUT 16 KiB", kAddress, false, 16 * 1024), 600},
        {test::bulkTransfer("bulk IN 64 KiB", kAddress, true, 64 * 1024), 300},
        {test::bulkTransfer("bulk OUT 64 KiB", kAddress, false, 64 * 1024), 300},
        {test::bulkTransfer("bulk IN 256 KiB", kAddress, true, 256 * 1024), 100},
        {test::bulkTransfer("bulk OUT 256 KiB", kAddress, false, 256 * 1024), 100},
    };
    constexpr std::uint32_t kDepth = 4;
    test::UncountedThread client;
    auto connection = holder();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.transfer.name);
        ASSERT_TRUE(test::inFlight(*connection, c.transfer, 40, kDepth));
        std::uint64_t allocations = 0;
        {
            test::AllocationCount count;
            ASSERT_TRUE(test::inFlight(*connection, c.transfer, c.count, kDepth));
            allocations = count.allocations();
        }
        std::printf("%s, %u in flight: %.3f allocations per transfer\n", c.transfer.name, kDepth,
                    static_cast<double>(allocations) / c.count);
        // What the lists lacked at first grows with the URBs in flight (here
        // at most 16 KiB each): each has a context and an in-flight entry.
        const std::uint64_t urbsInFlight = kDepth * ((c.transfer.replyPayload + c.transfer.request.payload.size()) /
                                                     kSmallUrbSize + 1);
        EXPECT_LE(allocations, kFirstFew + 2 * urbsInFlight);
    }
}

INSTANTIATE_TEST_SUITE_P(Replies, TransferAllocations, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "ZeroCopy" : "Defaults";
                         });

}  // namespace
}  // namespace tavlink
