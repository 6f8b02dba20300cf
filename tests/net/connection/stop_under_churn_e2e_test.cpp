// The stop while clients connect, say hello and leave over and over from
// several addresses: it ends (with the last write of config.ini) however fast
// they come back. The real daemon runs in a network namespace of its own.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/wire/message_types.h"
#include "tests/support/build_speed.h"
#include "tests/support/namespaced_daemon.h"
#include "tests/support/protocol_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace tavlink::test {
namespace stop_under_churn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A native build without a sanitizer: its stop is held to the README's figure.
constexpr bool kTimingHolds = kFullSpeed;

// The text with its NUL.
std::vector<std::uint8_t> text(const std::string& value) {
    std::vector<std::uint8_t> bytes(value.size() + 1, 0);
    std::copy(value.begin(), value.end(), bytes.begin());
    return bytes;
}

bool hasLine(const std::string& config, const std::string& line) {
    return ("\n" + config).find("\n" + line + "\n") != std::string::npos;
}

class StopUnderChurnE2e : public NamespacedDaemonTest {
protected:
    // Threads that connect from the addresses, say hello, wait for the answer
    // and close, until stopped.
    void churn(const std::vector<std::string>& sources) {
        for (const std::string& source : sources) {
            churners_.emplace_back([this, source] {
                network_->run([&] {
                    while (!stop_.load()) {
                        ProtocolClient client;
                        if (client.connect(server_->port(), "127.0.0.1", source) && client.hello()) {
                            rounds_.fetch_add(1);
                        } else {
                            // Refused or closed at once: no reason to spin.
                            std::this_thread::sleep_for(5ms);
                        }
                    }
                });
            });
        }
    }
    void joinChurn() {
        stop_ = true;
        for (std::thread& thread : churners_) thread.join();
        churners_.clear();
    }
    void TearDown() override { joinChurn(); }

    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> rounds_{0};
    std::vector<std::thread> churners_;
};

// Before, the stop disconnected clients while the listener still took them
// back in, so it went on for as long as they kept coming.
TEST_F(StopUnderChurnE2e, EndsWhileClientsKeepReconnectingAndWritesTheLastChange) {
    start({{"PingTimeout", "60"}});
    // A setting a client changes just before the stop: the stop's last write saves it.
    // Nothing listens there in the daemon's namespace: the reverse connector's tries are refused.
    const std::string host = "127.0.0.1", entry = "127.0.0.1:7573";
    network_->run([&] {
        ProtocolClient admin;
        ASSERT_TRUE(admin.connect(server_->port(), "127.0.0.1", "127.0.0.200"));
        ASSERT_TRUE(admin.hello());
        ASSERT_TRUE(admin.send(ClientMessage::of(kMsgAddReverseClient, text(host))));
        ASSERT_TRUE(admin.send(ClientMessage::of(kMsgGetReverseClients)));
        auto list = admin.receiveType(kMsgReverseClients, 30s);
        ASSERT_TRUE(list);
        ASSERT_EQ(list->payloadText(0, list->payload.size()), entry);
    });
    if (HasFatalFailure()) return;

    std::vector<std::string> sources;
    for (int i = 2; i < 9; ++i) sources.push_back("127.0.0." + std::to_string(i));
    churn(sources);
    const auto churning = Clock::now() + 60s;
    while (rounds_.load() < 200 && Clock::now() < churning) std::this_thread::sleep_for(10ms);
    ASSERT_GE(rounds_.load(), 200u) << server_->log();

    const auto stopped = Clock::now();
    server_->process().signal(SIGTERM);
    // The clients keep coming until the daemon has gone: only a hang bound here.
    ExitInfo exit = server_->process().wait(60s);
    const auto took = Clock::now() - stopped;
    joinChurn();
    ASSERT_TRUE(exit.exited) << "still running " << std::chrono::duration_cast<std::chrono::seconds>(took).count()
                             << " s after SIGTERM\n"
                             << server_->log();
    EXPECT_EQ(exit.status, 0);
    if (kTimingHolds) {
        EXPECT_LT(took, 5s) << server_->log();
    }
    EXPECT_TRUE(hasLine(readFile(server_->dir().file("config.ini")), "ReverseClients=" + entry))
        << readFile(server_->dir().file("config.ini"));
}

}  // namespace
}  // namespace stop_under_churn
}  // namespace tavlink::test
