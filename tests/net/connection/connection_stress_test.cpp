// Many clients connecting, talking and vanishing at once; the daemon (built
// with the lane's sanitizer) must stay up, keep serving and stop cleanly.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/protocol_client.h"
#include "tests/support/test_server.h"

namespace tavlink::test {
namespace {

using namespace std::chrono_literals;

// How many times the log says `text`, a throttled line's summary counted for what it held back.
std::size_t timesLogged(const std::string& log, const std::string& text) {
    std::istringstream lines(log);
    std::size_t times = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find(text) == std::string::npos) continue;
        const std::size_t repeated = line.rfind("\" repeated ");
        times += repeated == std::string::npos ? 1 : std::stoul(line.substr(repeated + 11));
    }
    return times;
}

TEST(ConnectionStress, ClientsComeTalkAndVanish) {
    TestServer server(Settings{{"PingInterval", "1"}, {"PingTimeout", "2"}, {"CompressionLimit", "64"}});
    ASSERT_TRUE(server.started()) << server.log();
    std::atomic<int> answered{0}, failures{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 6; ++w) {
        workers.emplace_back([&, w] {
            std::mt19937 random(w);
            for (int round = 0; round < 8; ++round) {
                ProtocolClient client;
                if (!client.connect(server.port())) {
                    ++failures;
                    continue;
                }
                int messages = 1 + static_cast<int>(random() % 20);
                for (int i = 0; i < messages; ++i) {
                    ClientMessage m = ClientMessage::of(i % 3 == 0 && i + 1 < messages ? 0 : 2,
                                                        std::vector<std::uint8_t>(random() % 3000, 1));
                    client.send(m, i % 2 ? Compression::Always : Compression::Never);
                }
                switch (random() % 3) {
                    case 0:  // reads its answers and leaves in order
                        if (client.receiveType(17, 10s)) ++answered;
                        client.close();
                        break;
                    case 1:  // resets mid-conversation
                        client.abort();
                        break;
                    default:  // leaves without reading anything
                        client.close();
                        break;
                }
            }
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(answered.load(), 0);

    // The workers' connections count against their address until removed;
    // with the pool before hello making room, more of them get that far.
    ProtocolClient last;
    bool greeted = false;
    for (auto until = std::chrono::steady_clock::now() + 20s; !greeted && std::chrono::steady_clock::now() < until;) {
        greeted = last.connect(server.port()) && last.hello();
        if (!greeted) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(greeted) << server.log();
    ExitInfo exit = server.stop();
    EXPECT_TRUE(exit.exited) << server.process().stderrText();
    EXPECT_EQ(exit.status, 0) << server.process().stderrText();
    EXPECT_EQ(server.process().stderrText().find("Sanitizer"), std::string::npos) << server.process().stderrText();
    const std::string log = server.log();
    EXPECT_EQ(timesLogged(log, "successfully removed"), timesLogged(log, "connected as connection")) << log;
}

}  // namespace
}  // namespace tavlink::test
