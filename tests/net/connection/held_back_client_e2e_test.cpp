// A client whose requests the daemon itself holds back is not silent: while
// its receiver waits for the receive budget, the client's bytes wait in the
// daemon's own socket. The real daemon runs in a network namespace of its own.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/wire/message_types.h"
#include "runtime/limits.h"
#include "tests/support/namespaced_daemon.h"
#include "tests/support/protocol_client.h"
#include "tests/support/test_server.h"

namespace tavlink::test {
namespace held_back_client {
namespace {

using namespace std::chrono_literals;

constexpr int kPingTimeoutSeconds = 5;
// Device-password requests of the longest password: together they hold more
// than a connection's receive backlog may, so the receiver has to wait.
constexpr std::size_t kPasswordLength = 126;  // and its NUL
constexpr std::size_t kHeldPerRequest = 8 + 33 + kPasswordLength + 1 + kQueuedMessageBookkeeping;
constexpr std::size_t kRequests = kReceiveBacklogLimit / kHeldPerRequest * 5 / 4;
// The replies are read no faster than this.
constexpr std::size_t kRepliesPerSecond = 20000;

// The text with its NUL.
std::vector<std::uint8_t> text(const std::string& value) {
    std::vector<std::uint8_t> bytes(value.size() + 1, 0);
    std::copy(value.begin(), value.end(), bytes.begin());
    return bytes;
}

std::vector<std::uint8_t> pipelinedRequests() {
    std::vector<std::uint8_t> stream;
    const std::vector<std::uint8_t> password = text(std::string(kPasswordLength, 'p'));
    for (std::size_t i = 0; i < kRequests; ++i) {
        ClientMessage request = ClientMessage::of(kMsgSetDevicePassword, password);
        request.deviceAddress = static_cast<std::uint32_t>(1 + i % 8);
        const std::vector<std::uint8_t> frame = encodeFrame(request, Compression::Never);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    return stream;
}

using HeldBackClientE2e = NamespacedDaemonTest;

// Before, the time the receiver waited for the budget counted as the client's
// silence: it was removed as "timeout" a PingTimeout into the wait.
TEST_F(HeldBackClientE2e, APipeliningClientReadingSlowlyIsAnsweredAndNeverRemoved) {
    // The first request's hook keeps the dispatcher longer than the time-out, so
    // the requests behind it fill the receive backlog and the rest wait in the socket.
    start({{"PingTimeout", std::to_string(kPingTimeoutSeconds)},
           {"OnAddReverseClient", "sleep " + std::to_string(kPingTimeoutSeconds + 3) + "; exit 0"}});
    std::vector<std::uint8_t> stream = encodeFrame(ClientMessage::of(kMsgAddReverseClient, text("127.0.0.1")),
                                                   Compression::Never);
    const std::vector<std::uint8_t> passwords = pipelinedRequests();
    stream.insert(stream.end(), passwords.begin(), passwords.end());
    std::size_t answered = 0;
    std::size_t removedMeanwhile = 0;
    network_->run([&] {
        ProtocolClient client;
        ASSERT_TRUE(client.connect(server_->port()));
        ASSERT_TRUE(client.hello());
        std::atomic<bool> done{false};
        // As an honest client does: what it asks at once, then a keep-alive a second.
        std::thread writer([&] {
            if (!client.sendRaw(stream)) return;
            while (!done.load() && client.send(ClientMessage::of(kMsgKeepAlive))) std::this_thread::sleep_for(1s);
        });
        const std::size_t perPause = kRepliesPerSecond / 100;
        while (answered < kRequests && client.receiveType(kMsgDevicePasswordStored, 60s)) {
            if (++answered % perPause == 0) std::this_thread::sleep_for(10ms);
        }
        // Still connected: a removal would have ended the answers.
        removedMeanwhile = server_->countInLog("successfully removed");
        done = true;
        // Ends a send the daemon never takes, before the socket goes.
        ::shutdown(client.fd(), SHUT_RDWR);
        writer.join();
    });
    EXPECT_EQ(answered, kRequests) << server_->log();
    EXPECT_EQ(removedMeanwhile, 0u) << server_->log();
}

}  // namespace
}  // namespace held_back_client
}  // namespace tavlink::test
