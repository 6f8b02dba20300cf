// The real daemon in a network namespace of its own, with clients that
// connect and leave in a loop from many loopback source addresses: the
// connect and disconnect hooks, and the lines each connection writes.
#include <gtest/gtest.h>
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/wire/message_types.h"
#include "runtime/limits.h"
#include "tests/support/build_speed.h"
#include "tests/support/namespaced_daemon.h"
#include "tests/support/protocol_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace tavlink::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A native build without a sanitizer: its daemon takes many rounds in little time.
constexpr bool kTimingHolds = kFullSpeed;

std::size_t filesIn(const std::string& dir) {
    std::size_t count = 0;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* entry = ::readdir(d)) count += entry->d_name[0] != '.';
        ::closedir(d);
    }
    return count;
}

class ConnectionChurnE2e : public NamespacedDaemonTest {
protected:
    // Threads that connect from the addresses and close again, until stopped.
    void churn(const std::vector<std::string>& sources, std::atomic<bool>& stop, std::atomic<std::size_t>& rounds,
               std::size_t roundsEach = SIZE_MAX) {
        for (const std::string& source : sources) {
            churners_.emplace_back([this, source, &stop, &rounds, roundsEach] {
                network_->run([&] {
                    for (std::size_t i = 0; i < roundsEach && !stop.load(); ++i) {
                        ProtocolClient client;
                        if (client.connect(server_->port(), "127.0.0.1", source)) rounds.fetch_add(1);
                    }
                });
            });
        }
    }
    void joinChurn() {
        for (std::thread& thread : churners_) thread.join();
        churners_.clear();
    }
    void TearDown() override { joinChurn(); }

    // Connects from the address and says hello; how long that took (none: no answer).
    std::optional<Clock::duration> honestHello(const std::string& source) {
        std::optional<Clock::duration> took;
        network_->run([&] {
            const auto start = Clock::now();
            ProtocolClient client;
            if (client.connect(server_->port(), "127.0.0.1", source) &&
                client.send(ClientMessage::of(kMsgHello, helloPayload("client", "host", {5, 6, 0}))) &&
                client.receiveType(kMsgServerInfo, 60s)) {
                took = Clock::now() - start;
            }
        });
        return took;
    }

    std::vector<std::thread> churners_;
};

TEST_F(ConnectionChurnE2e, HooksRunOnAFewWorkersAndAnHonestHelloIsAnswered) {
    TempDir dir;
    // Each hook marks itself running for a second.
    const std::string mark = "touch " + dir.path() + "/$ID$.%s; sleep 1; rm -f " + dir.path() + "/$ID$.%s";
    auto hook = [&](const char* kind) {
        std::string command = mark;
        for (std::size_t at; (at = command.find("%s")) != std::string::npos;) command.replace(at, 2, kind);
        return command;
    };
    start({{"onClientConnect", hook("in")}, {"onClientDisconnect", hook("out")}, {"PingTimeout", "60"}});
    // A slowed daemon on a loaded machine cannot accept sixteen at full speed: their connects
    // fill its backlog and the honest client's goes unanswered. Four still start hooks far
    // faster than two workers run them.
    std::vector<std::string> sources;
    for (int i = 2; i < (kTimingHolds ? 18 : 6); ++i) sources.push_back("127.0.0." + std::to_string(i));
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> rounds{0};
    churn(sources, stop, rounds);

    std::atomic<std::size_t> mostRunning{0};
    std::thread sampler([&] {
        while (!stop.load()) {
            mostRunning = std::max(mostRunning.load(), filesIn(dir.path()));
            std::this_thread::sleep_for(10ms);
        }
    });
    std::vector<Clock::duration> hellos;
    std::this_thread::sleep_for(1s);
    const auto end = Clock::now() + 2s;
    bool answered = true;
    while (answered && (Clock::now() < end || hellos.empty())) {
        std::optional<Clock::duration> took = honestHello("127.0.0.100");
        answered = took.has_value();
        if (took) hellos.push_back(*took);
        std::this_thread::sleep_for(50ms);
    }
    stop = true;
    sampler.join();
    joinChurn();
    ASSERT_TRUE(answered) << "no server info for an honest client\n" << server_->log();
    EXPECT_GT(rounds.load(), 100u);
    // Never more shells at once than the workers, however many clients come and go.
    EXPECT_GE(mostRunning.load(), 1u);
    EXPECT_LE(mostRunning.load(), kClientHookWorkers);
    // How fast the honest hello is answered is the bench's figure: wall time means
    // nothing on a loaded machine.
    EXPECT_FALSE(hellos.empty());
}

// Two workers each run a hook that outlasts the stop's wait; the other
// clients' hooks never start, and the stop says how many it dropped.
TEST_F(ConnectionChurnE2e, HooksStillWaitingAtTheStopAreCountedInOneLine) {
    start({{"onClientDisconnect", "sleep 8"}, {"PingTimeout", "60"}});
    std::vector<std::unique_ptr<ProtocolClient>> clients;
    for (int i = 2; i < 7; ++i) {
        clients.push_back(helloFrom("127.0.0." + std::to_string(i)));
        ASSERT_TRUE(clients.back()) << server_->log();
    }
    const ExitInfo exit = server_->stop();
    ASSERT_TRUE(exit.exited) << server_->log();
    EXPECT_EQ(1u, server_->countInLog("Dropped 3 client connect or disconnect hook(s): the server stopped before they "
                                      "ran"))
        << server_->log();
}

TEST_F(ConnectionChurnE2e, ConnectAndCloseRoundsFromOneAddressWriteAFewLinesOfEachKind) {
    start({{"PingTimeout", "60"}});
    const std::size_t before = server_->countInLog("\n");
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> rounds{0};
    // Four at once stay within what one address may have before hello. A slowed daemon takes
    // fewer rounds: a line per event would still be far past the bound.
    const std::size_t roundsEach = kTimingHolds ? 200 : 50;
    const auto began = Clock::now();
    churn({"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.2"}, stop, rounds, roundsEach);
    joinChurn();
    EXPECT_EQ(rounds.load(), 4 * roundsEach);
    ExitInfo exit = server_->stop();
    EXPECT_TRUE(exit.exited);
    // A kind writes at most its lines of a window and one summary per window of at least a
    // second: however slowly a loaded or emulated daemon takes the rounds, that many a second.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count() + 2;
    const std::size_t mostOfAKind = (kLogLinesPerWindow + 1) * static_cast<std::size_t>(seconds);
    for (const char* kind : {"127.0.0.2 connected as connection", "remotely disconnected", "successfully removed"}) {
        EXPECT_LE(server_->countInLog(kind), mostOfAKind) << kind << "\n" << server_->log();
    }
    EXPECT_LE(server_->countInLog("\n") - before, 3 * mostOfAKind + 24) << server_->log();
    // Rounds faster than the lines allowed in a window are summarised.
    if (kTimingHolds) {
        EXPECT_TRUE(server_->waitForLog("127.0.0.2: \"127.0.0.2 connected as connection ", 1s));
    }
}

}  // namespace
}  // namespace tavlink::test
