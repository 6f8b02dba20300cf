// The real daemon in a network namespace of its own, with clients from
// several loopback source addresses: connection limits, descriptors, threads.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>

#include "tests/support/namespaced_daemon.h"
#include "tests/support/process_figures.h"
#include "tests/support/protocol_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace tavlink::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kEcho = 2, kEchoReply = 17;

bool echoWorks(ProtocolClient& client) {
    return client.send(ClientMessage::of(kEcho)) && client.receiveType(kEchoReply, 20s).has_value();
}

// True when the server ends the stream without having sent a single byte.
bool closedWithoutAByte(int fd) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 30000) != 1) return false;
    char byte;
    ssize_t n = ::recv(fd, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// The connect lines of the address the log tells of, those a summary counts included.
std::size_t connectsLogged(const std::string& log, const std::string& address) {
    std::istringstream lines(log);
    std::string line;
    std::size_t count = 0;
    const std::string connect = address + " connected as connection ";
    const std::string repeated = "\" repeated ";
    while (std::getline(lines, line)) {
        if (line.find(connect) == std::string::npos) continue;
        const std::size_t at = line.find(repeated);
        count += at == std::string::npos ? 1 : std::stoul(line.substr(at + repeated.size()));
    }
    return count;
}

class ConnectionLoadE2e : public NamespacedDaemonTest {
protected:
    // A client connected from the source address, inside the daemon's namespace.
    std::unique_ptr<ProtocolClient> connectFrom(const std::string& source) {
        auto client = std::make_unique<ProtocolClient>();
        bool ok = false;
        int error = 0;
        network_->run([&] {
            ok = client->connect(server_->port(), "127.0.0.1", source);
            error = errno;
        });
        if (!ok) ADD_FAILURE() << "connect from " << source << ": " << strerror(error);
        return ok ? std::move(client) : nullptr;
    }
};

TEST_F(ConnectionLoadE2e, ThirtyThirdConnectionFromOneAddressIsRefusedAndTheOthersKeepWorking) {
    start({{"PingTimeout", "120"}});
    std::vector<std::unique_ptr<ProtocolClient>> clients;
    for (int i = 0; i < 32; ++i) {
        clients.push_back(connectFrom("127.0.0.2"));
        ASSERT_TRUE(clients.back());
        ASSERT_TRUE(clients.back()->hello()) << i;
        ASSERT_TRUE(echoWorks(*clients.back())) << i;
    }
    auto refused = connectFrom("127.0.0.2");
    ASSERT_TRUE(refused);  // the kernel completes the handshake; the server closes it
    EXPECT_TRUE(closedWithoutAByte(refused->fd()));
    auto again = connectFrom("127.0.0.2");
    ASSERT_TRUE(again);
    EXPECT_TRUE(closedWithoutAByte(again->fd()));

    auto other = connectFrom("127.0.0.3");
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->hello());
    EXPECT_TRUE(echoWorks(*other));
    for (auto& client : clients) EXPECT_TRUE(echoWorks(*client));

    // The first refusal is logged; the second falls in the same minute.
    EXPECT_TRUE(server_->waitForLog("Refused 1 connection(s) from 127.0.0.2: at most 32 connections from one address"))
        << server_->log();
    EXPECT_EQ(server_->countInLog("Refused "), 1u) << server_->log();

    ExitInfo exit = server_->stop();
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 0);
    // Written, or counted in the summaries of what one address repeats.
    EXPECT_EQ(connectsLogged(server_->log(), "127.0.0.2"), 32u) << server_->log();
    EXPECT_EQ(connectsLogged(server_->log(), "127.0.0.3"), 1u);
}

std::string softOpenFileLimit(pid_t pid) {
    std::istringstream lines(readFile("/proc/" + std::to_string(pid) + "/limits"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("Max open files", 0) == 0) {
            std::istringstream fields(line.substr(14));
            std::string soft;
            fields >> soft;
            return soft;
        }
    }
    return {};
}

TEST_F(ConnectionLoadE2e, OpenFileLimitIsRaisedAndRunningOutOfDescriptorsOnlyPausesAccepting) {
#ifdef __SANITIZE_ADDRESS__
    // The undefined-behaviour checker probes memory through a pipe of its own,
    // which it cannot get once the process is out of descriptors, and then
    // reports a false type error.
    GTEST_SKIP() << "the sanitizer cannot run out of descriptors";
#endif
    // Under load an emulated daemon reads the clients' hellos after their 5 seconds, so they go
    // before the descriptors run out.
    if (sizeof(TAVLINK_EMULATOR) > 1) GTEST_SKIP() << "an emulated daemon is too slow to run out of descriptors";
    start({{"PingInterval", "1"}, {"PingTimeout", "2"}}, rlimit{40, 100});
    EXPECT_EQ(softOpenFileLimit(server_->process().pid()), "100");

    // More clients than descriptors: the listener runs out, pauses, and says so once.
    // On a slow machine the first clients would time out (PingTimeout 2) before
    // the last ones come in, so until then every client sends an echo now and then.
    std::vector<std::unique_ptr<ProtocolClient>> clients;
    auto lastSign = std::chrono::steady_clock::now();
    auto keepAlive = [&] {
        if (std::chrono::steady_clock::now() - lastSign < 300ms) return;
        for (auto& client : clients) client->send(ClientMessage::of(kEcho));
        lastSign = std::chrono::steady_clock::now();
    };
    auto keepAliveFor = [&](std::chrono::milliseconds period, auto done) {
        const auto deadline = std::chrono::steady_clock::now() + period;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            keepAlive();
            std::this_thread::sleep_for(50ms);
        }
    };
    // Eight from each address: no more may wait for their hello at once.
    const auto hello = encodeFrame(ClientMessage::of(0, helloPayload("x", "y", {5, 6, 0})), Compression::Never);
    for (int i = 0; i < 120; ++i) {
        clients.push_back(connectFrom("127.0.0." + std::to_string(2 + i / 8)));
        ASSERT_TRUE(clients.back()) << i << server_->log();
        clients.back()->sendRaw(hello);
        keepAlive();
    }
    keepAliveFor(60s, [&] { return server_->countInLog("Error 24 accepting a new socket") > 0; });
    ASSERT_EQ(server_->countInLog("Error 24 accepting a new socket"), 1u) << server_->log();
    keepAliveFor(1500ms, [] { return false; });  // a few back-off rounds, all within the minute
    EXPECT_EQ(server_->countInLog("accepting a new socket"), 1u) << server_->log();

    // Once the silent clients time out their descriptors come back, and the
    // listener serves again.
    clients.clear();
    auto later = connectFrom("127.0.0.9");
    ASSERT_TRUE(later) << server_->log() << server_->process().stderrText();
    EXPECT_TRUE(echoWorks(*later)) << server_->log();
    ExitInfo exit = server_->stop();
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 0);
}

// The count once it has held still for half a second: a removed connection's
// threads end a little after its removal is logged, later under a sanitizer.
long settledThreadCount(pid_t pid) {
    long count = threadCount(pid);
    for (int still = 0, rounds = 0; still < 5 && rounds < 200; ++rounds) {
        std::this_thread::sleep_for(100ms);
        const long now = threadCount(pid);
        still = now == count ? still + 1 : 0;
        count = now;
    }
    return count;
}

TEST_F(ConnectionLoadE2e, ThreeThreadsPerConnectionAndChurnLeavesNoneBehind) {
    start({{"PingInterval", "1"}, {"PingTimeout", "10"}});
    const pid_t pid = server_->process().pid();
    // One client that stays, answering every ping, keeps the keep-alive timer
    // running. On a loaded machine an answer can come late, so it also sends
    // an echo now and then; a sanitized daemon under load may still read it
    // seconds late, hence the longer PingTimeout.
    auto steady = connectFrom("127.0.0.2");
    ASSERT_TRUE(steady);
    ASSERT_TRUE(steady->hello());
    ASSERT_TRUE(echoWorks(*steady));
    std::atomic<bool> done{false};
    std::thread answering([&] {
        auto lastSign = std::chrono::steady_clock::now();
        while (!done) {
            const bool pinged = steady->receiveType(12, 200ms).has_value();
            if (pinged || std::chrono::steady_clock::now() - lastSign >= 300ms) {
                steady->send(ClientMessage::of(kEcho));
                lastSign = std::chrono::steady_clock::now();
            }
        }
    });
    // One connection that comes and goes first, so helper threads the C
    // library or a sanitizer starts on the way count in the idle figure too.
    {
        auto warmUp = connectFrom("127.0.0.3");
        ASSERT_TRUE(warmUp && echoWorks(*warmUp));
    }
    ASSERT_TRUE(server_->waitForLog("successfully removed")) << server_->log();
    const long idle = settledThreadCount(pid);

    std::vector<std::unique_ptr<ProtocolClient>> more;
    for (int i = 0; i < 10; ++i) {
        more.push_back(connectFrom("127.0.0.3"));
        ASSERT_TRUE(more.back() && more.back()->hello() && echoWorks(*more.back()));
    }
    EXPECT_EQ(threadCount(pid), idle + 30);
    more.clear();

    // Connect and close from several addresses at once.
    std::vector<std::thread> churners;
    for (int t = 0; t < 4; ++t) {
        churners.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                if (auto client = connectFrom("127.0.0." + std::to_string(4 + t))) client->close();
            }
        });
    }
    for (auto& churner : churners) churner.join();
    // At most: a helper thread the C library or a sanitizer started for a while
    // may have ended since the idle figure was counted.
    EXPECT_TRUE(waitForThreadsAtMost(pid, idle, 60s)) << threadCount(pid) << " threads, idle " << idle;
    done = true;
    answering.join();
    // The client that kept signing of life outlived every one of those time-outs.
    EXPECT_TRUE(echoWorks(*steady));
    EXPECT_EQ(server_->countInLog("Connection 1 successfully removed"), 0u) << server_->log();
    ExitInfo exit = server_->stop();
    EXPECT_TRUE(exit.exited);
}

}  // namespace
}  // namespace tavlink::test
