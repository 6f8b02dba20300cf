// The process-wide budget of queued replies, under real connections in-process
// (socketpairs): past it, the connections that stopped reading go, never one
// that takes its replies as they come.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "net/connection/connection_lookup.h"
#include "net/connection/connection_sending.h"
#include "net/connection/connection_removal.h"
#include "net/connection/connection_timer.h"
#include "net/wire/handler_table.h"
#include "net/memory/reply_memory.h"
#include "runtime/config_store.h"
#include "runtime/server_state.h"
#include "tests/support/protocol_client.h"
#include "tests/support/socketpair_connection.h"
#include "tests/support/temp_dir.h"

namespace tavlink {
namespace reply_budget {
namespace {

using namespace std::chrono_literals;
constexpr std::size_t kMiB = 1u << 20;
constexpr std::uint8_t kLargeReplyType = 202;
constexpr std::uint32_t kReplySize = 256 * 1024;

void largeReply(std::uint16_t connectionId, const ProtocolMessage&) {
    sendToConnection(connectionId, ProtocolMessage::create(kLargeReplyType, kReplySize));
}

std::vector<std::uint8_t> requests(int count) {
    std::vector<std::uint8_t> bytes;
    const auto one = test::encodeFrame(test::ClientMessage::of(kLargeReplyType), test::Compression::Never);
    for (int i = 0; i < count; ++i) bytes.insert(bytes.end(), one.begin(), one.end());
    return bytes;
}

class ReplyBudget : public ::testing::Test {
protected:
    void SetUp() override {
        // Replies as large in the socket as in memory; no pings, which the non-readers would
        // pile up, so what their replies hold settles.
        test::writeFile(dir_.file("config.ini"), "CompressionLimit=2147483647\nPingInterval=3600\n");
        ASSERT_TRUE(configStore().loadConfig(dir_.file("config.ini").c_str(), false));
        handlerTable().set(kLargeReplyType, largeReply);
        saved_ = replyMemoryBudget().capacity();
        replyMemoryBudget().setCapacity(1u << 30);
        // The non-readers stay silent: a slow machine must not time them out.
        savedPingTimeout_ = runSettings().pingTimeout;
        runSettings().pingTimeout = 600;
    }
    void TearDown() override {
        disconnectAllClients("test end");
        waitForConnectionWatchers();
        handlerTable().set(kLargeReplyType, nullptr);
        replyMemoryBudget().setCapacity(saved_);
        runSettings().pingTimeout = savedPingTimeout_;
    }

    test::TempDir dir_;
    std::size_t saved_ = 0;
    int savedPingTimeout_ = 9;
};

// Before, the connection holding most was closed: the reader, whose bursts
// of large replies are queued faster than any link takes them.
TEST_F(ReplyBudget, PastItConnectionsThatStoppedReadingGoAndTheReaderStays) {
    constexpr int kNonReaders = 32;
    std::vector<std::unique_ptr<test::ProtocolClient>> stalled;
    for (int i = 0; i < kNonReaders; ++i) {
        stalled.push_back(test::connectOverSocketpair(0x0a000100 + static_cast<std::uint32_t>(i)));
        ASSERT_TRUE(stalled.back()->sendRaw(requests(4)));
    }
    // Until all their replies are queued (or in their sockets).
    std::size_t held = 0;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    for (int settled = 0; settled < 3;) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "replies held never settled: " << held;
        std::this_thread::sleep_for(100ms);
        const std::size_t now = replyMemoryBudget().held();
        settled = now == held && now > kNonReaders * kMiB / 2 ? settled + 1 : 0;
        held = now;
    }
    replyMemoryBudget().setCapacity(held + 2 * kMiB);

    std::uint16_t readerId = 0;
    auto reader = test::connectOverSocketpair(0x0a000002, &readerId);
    constexpr int kBurst = 24;  // 6 MiB of replies at once
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(reader->sendRaw(requests(kBurst)));
        if (round == 0) {
            // The first burst is read only once the budget has closed one of the others: however
            // fast this machine writes, the reader's replies then wait too, but the others' have
            // waited longer.
            const auto closedBy = std::chrono::steady_clock::now() + 60s;
            while (connectionCount() >= kNonReaders + 1u && std::chrono::steady_clock::now() < closedBy)
                std::this_thread::sleep_for(20ms);
            ASSERT_LT(connectionCount(), kNonReaders + 1u) << "past the budget, nobody was closed";
        }
        for (int i = 0; i < kBurst; ++i) {
            auto reply = reader->receiveType(kLargeReplyType, 30s);
            ASSERT_TRUE(reply) << "round " << round << ", reply " << i;
            EXPECT_EQ(reply->payload.size(), kReplySize);
        }
    }
    auto snapshot = connectionSnapshot(readerId);
    ASSERT_TRUE(snapshot);
    EXPECT_FALSE(snapshot->closing);
}

}  // namespace
}  // namespace reply_budget
}  // namespace tavlink
