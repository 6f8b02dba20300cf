// The daemon born in a real cgroup limited to 256 MiB, under a mixed flood
// from several addresses (silent connections, 50 MiB uploads trickled in,
// pipelined echoes whose replies are never read): the kernel never kills it,
// it stays under half of the limit resident, and an honest client is
// answered meanwhile. Before it sized itself from the host's memory and was
// killed for its cgroup's limit within seconds.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "net/wire/protocol_message.h"
#include "tests/support/build_speed.h"
#include "tests/support/memory_cgroup.h"
#include "tests/support/namespaced_daemon.h"
#include "tests/support/process_figures.h"
#include "tests/support/protocol_client.h"
#include "tests/support/repeated_sends.h"

namespace tavlink::test {
namespace memory_limited_flood {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kEchoType = 2, kEchoReplyType = 17;
constexpr std::uint64_t kLimit = 256u << 20;
constexpr long kResidentBoundKb = (128 << 20) >> 10;
constexpr int kAddresses = 12, kPerAddress = 8;
// The sanitizers' allocators and an emulator hold far more than the daemon
// itself, and would be killed for it under this limit: there the flood only
// runs against the host's figure, with no cgroup.
constexpr bool kFiguresMeaningful = kFullSpeed;

enum class Role { Silent, Upload, UnreadEchoes };

std::vector<std::uint8_t> repeated(const std::vector<std::uint8_t>& frame, int times) {
    std::vector<std::uint8_t> batch;
    for (int i = 0; i < times; ++i) batch.insert(batch.end(), frame.begin(), frame.end());
    return batch;
}

void play(Role role, ProtocolClient& client, const std::atomic<bool>& stop) {
    static const auto echoes = repeated(
        encodeFrame(ClientMessage::of(kEchoType, std::vector<std::uint8_t>(16384, 7)), Compression::Never), 64);
    static const std::vector<std::uint8_t> piece(64 * 1024, 1);
    switch (role) {
        case Role::Silent:
            break;
        case Role::Upload: {
            std::vector<std::uint8_t> head(8, 0);
            ProtocolMessage::writeLe32(head.data() + 4, ProtocolMessage::kMaxFrameSize);
            if (client.sendRaw(head)) sendRepeatedly(client.fd(), piece, 50ms, stop);
            break;
        }
        case Role::UnreadEchoes:
            sendRepeatedly(client.fd(), echoes, 0ms, stop);
            break;
    }
}

class MemoryLimitedFloodE2e : public NamespacedDaemonTest {
protected:
    long status(const char* field) { return procStatusField(server_->process().pid(), field); }
    bool alive() { return ::kill(server_->process().pid(), 0) == 0; }
    // The daemon ends before its cgroup can go.
    void TearDown() override {
        server_.reset();
        cgroup_.reset();
    }

    // Hello and an echo of 600 KB answered, tried again until the deadline.
    bool honestAnsweredBy(Clock::time_point deadline) {
        while (Clock::now() < deadline) {
            auto client = helloFrom("127.0.0.250");
            if (client && client->send(ClientMessage::of(kEchoType, std::vector<std::uint8_t>(600000, 3))) &&
                client->receiveType(kEchoReplyType, 10s)) {
                return true;
            }
            std::this_thread::sleep_for(200ms);
        }
        return false;
    }

    std::unique_ptr<MemoryCgroup> cgroup_;
};

TEST_F(MemoryLimitedFloodE2e, InACgroupOf256MiBIsNotKilledAndStaysUnderHalfOfIt) {
    if (kFiguresMeaningful) {
        std::string why;
        cgroup_ = MemoryCgroup::make(kLimit, why);
        if (!cgroup_) GTEST_SKIP() << why;
        ASSERT_TRUE(cgroup_->bornInside([&] { start({{"PingTimeout", "600"}}); }));
        ASSERT_TRUE(server_ && server_->started());
        ASSERT_NE(server_->log().find("Sized for 256 MiB of memory (cgroup "), std::string::npos) << server_->log();
    } else {
        start({{"PingTimeout", "600"}});
    }
    ASSERT_TRUE(network_);

    // Whoever the daemon lets in; the others it refused or will displace.
    std::vector<std::pair<Role, std::unique_ptr<ProtocolClient>>> clients;
    for (int i = 0; i < kAddresses * kPerAddress; ++i) {
        const auto role = static_cast<Role>(i % 3);
        const std::string source = "127.0.0." + std::to_string(2 + i % kAddresses);
        auto client = role == Role::Silent ? connectFrom(source) : helloFrom(source);
        if (client) clients.emplace_back(role, std::move(client));
    }
    std::atomic<bool> stop{false};
    long peakResidentKb = 0, peakChargedKb = 0;
    std::thread sampler([&] {
        while (!stop) {
            peakResidentKb = std::max(peakResidentKb, status("VmRSS"));
            if (cgroup_) peakChargedKb = std::max(peakChargedKb, cgroup_->usageKb());
            std::this_thread::sleep_for(20ms);
        }
    });
    std::vector<std::thread> senders;
    for (auto& [role, client] : clients) {
        senders.emplace_back([&, role = role, c = client.get()] { play(role, *c, stop); });
    }
    // The flood has filled what it can before the honest client comes.
    std::this_thread::sleep_for(4s);
    const bool answered = honestAnsweredBy(Clock::now() + 30s);
    std::this_thread::sleep_for(2s);
    stop = true;
    for (auto& sender : senders) sender.join();
    sampler.join();
    const long highWaterKb = status("VmHWM");
    clients.clear();

    RecordProperty("peak_resident_kB", std::to_string(std::max(peakResidentKb, highWaterKb)));
    RecordProperty("peak_charged_kB", std::to_string(peakChargedKb));
    EXPECT_TRUE(answered) << server_->log();
    ASSERT_TRUE(alive()) << server_->log();
    if (cgroup_) {
        EXPECT_EQ(0, cgroup_->oomKills());
        EXPECT_LE(std::max(peakResidentKb, highWaterKb), kResidentBoundKb)
            << "sampled " << peakResidentKb << " kB, high-water mark " << highWaterKb << " kB; the cgroup was charged "
            << peakChargedKb << " kB at most";
    }
    // And it serves afterwards.
    EXPECT_TRUE(honestAnsweredBy(Clock::now() + 30s)) << server_->log();
}

}  // namespace
}  // namespace memory_limited_flood
}  // namespace tavlink::test
