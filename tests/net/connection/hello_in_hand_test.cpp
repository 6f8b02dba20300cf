// A hello on its way in counts as the connection's bytes from the moment it
// leaves the socket: the pool before hello, which may close a connection that
// holds nothing to make room, never takes one whose hello is being read.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "net/admission/connection_limits.h"
#include "net/connection/connection_creation.h"
#include "net/connection/connection_lookup.h"
#include "net/connection/connection_removal.h"
#include "net/connection/connection_timer.h"
#include "tests/support/protocol_client.h"
#include "tests/support/socket_address.h"

namespace tavlink {
namespace {

using namespace std::chrono_literals;

// A link whose peer has sent a hello: the bytes wait "in the socket" until a
// read takes them, and that read returns only once the test lets it, so the
// test can ask for room at the moment the bytes have left the socket.
class HeldHelloLink final : public Transport {
public:
    explicit HeldHelloLink(std::vector<std::uint8_t> hello) : hello_(std::move(hello)) {}

    int setNoDelay() override { return 0; }
    void shutdown() override { interrupt(); }
    int localAddress(sockaddr_storage*, socklen_t*) override { return -1; }
    int handshake() override { return 1; }
    bool canReadAhead() const override { return true; }
    ssize_t read(void* buffer, std::size_t length) override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (ended_ || hello_.empty()) {
            changed_.wait(lock, [&] { return ended_; });
            return 0;
        }
        const std::size_t n = std::min(length, hello_.size());
        std::memcpy(buffer, hello_.data(), n);
        hello_.clear();
        taken_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_ || ended_; });
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const void*, std::size_t length, bool) override { return static_cast<ssize_t>(length); }
    bool bytesWaiting() const override {
        std::lock_guard<std::mutex> guard(mutex_);
        return !hello_.empty();
    }
    bool waitReadable() override { return true; }  // the hello is there from the start
    void close() override { interrupt(); }
    std::string describe() const override { return "held hello"; }
    void interrupt() override {
        std::lock_guard<std::mutex> guard(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    bool waitUntilTaken() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return taken_; });
    }
    void release() {
        std::lock_guard<std::mutex> guard(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::uint8_t> hello_;
    bool taken_ = false, released_ = false, ended_ = false;
};

TEST(HelloInHand, AHelloBeingReadIsNeverClosedToMakeRoom) {
    // One connection before hello in all, and no grace for a hello on its way:
    // a newcomer gets in only by closing a silent one.
    ConnectionLimits limits(4, 4, 4, 1, kMaxClosingConnections, 0ms);
    const sockaddr_storage peer = test::socketAddress("127.0.0.1").value();
    std::optional<ConnectionSlot> slot = limits.reserve(peer, ConnectionOrigin::Accepted);
    ASSERT_TRUE(slot);
    auto owned = std::make_unique<HeldHelloLink>(test::encodeFrame(
        test::ClientMessage::of(0, test::helloPayload("c", "h", {5, 6, 0})), test::Compression::Never));
    HeldHelloLink& link = *owned;
    ASSERT_EQ(createConnection(std::move(owned), peer, std::move(*slot)), 1);
    ASSERT_TRUE(link.waitUntilTaken());

    // The hello has left the socket and the receiver has not seen it yet.
    const sockaddr_storage newcomer = test::socketAddress("127.0.0.2").value();
    EXPECT_FALSE(limits.reserve(newcomer, ConnectionOrigin::Accepted)) << "the hello's connection made room";
    EXPECT_EQ(limits.closing(), 0u);

    link.release();
    disconnectAllClients("test end");
    waitForConnectionWatchers();
}

}  // namespace
}  // namespace tavlink
