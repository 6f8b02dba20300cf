// What the daemon holds resident under a flood, and what it gives back after:
// at most its budgets with the stated margins while clients from several
// addresses request echoes and never read them, and close to its idle
// figure soon after the last of them has gone. The real daemon runs in a
// network namespace of its own, so clients come from many source addresses.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "net/memory/receive_memory.h"
#include "net/memory/reply_memory.h"
#include "runtime/limits.h"
#include "tests/support/build_speed.h"
#include "tests/support/namespaced_daemon.h"
#include "tests/support/process_figures.h"
#include "tests/support/protocol_client.h"
#include "tests/support/repeated_sends.h"

namespace tavlink::test {
namespace resident_memory {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kEchoType = 2;
constexpr int kAddresses = 7, kPerAddress = 32;
// Within this of the idle figure once a flood is over.
constexpr long kGivenBackWithinKb = 32 * 1024;

// The sanitizers' allocators keep freed memory in quarantine and shadow
// memory beside every block, and an emulator's resident figure holds its own
// state for every thread and its translated code beside the daemon's (under
// qemu-arm 7.2 it stayed at 750 MB after the flood, idle 39 MB), so there
// resident figures say nothing about the daemon's own: such lanes only run
// the flood, shorter.
constexpr bool kResidentMeaningful = kFullSpeed;

class ResidentMemoryE2e : public NamespacedDaemonTest {
protected:
    long status(const char* field) { return procStatusField(server_->process().pid(), field); }

    // Waits (bounded only against a hang) until the daemon's threads are back
    // to the idle count: every connection has gone.
    bool connectionsGone(long idleThreads) {
        return waitForThreadsAtMost(server_->process().pid(), idleThreads, 300s);
    }
};

// Before, the replies of connections being closed for what they held no
// longer counted while the others went on adding theirs, and the allocator
// kept what the flood had freed: peaks well past the budgets, and hundreds
// of megabytes resident long after the last connection had gone.
TEST_F(ResidentMemoryE2e, UnreadEchoesFromSeveralAddressesStayWithinTheBudgetsAndAreGivenBack) {
    start({{"PingTimeout", "600"}});
    // The budgets of this host, read as the daemon reads them.
    const long budgetsKb = static_cast<long>((defaultReceiveMemoryBudget() + defaultReplyMemoryBudget()) >> 10);
    const long marginKb =
        static_cast<long>((kAddresses * kPerAddress * kConnectionMemoryMargin + kProcessMemoryMargin) >> 10);
    // One connection first, so what the first one starts for good is part of the idle figure.
    auto first = helloFrom("127.0.0.250");
    ASSERT_TRUE(first) << server_->log();
    first.reset();
    ASSERT_TRUE(server_->waitForLog("successfully removed", 120s)) << server_->log();
    const long idleThreads = status("Threads");
    const long idleKb = status("VmRSS");

    std::vector<std::unique_ptr<ProtocolClient>> clients = helloFromAddresses(kAddresses, kPerAddress);
    ASSERT_EQ(clients.size(), static_cast<std::size_t>(kAddresses * kPerAddress)) << server_->log();
    std::vector<std::uint8_t> batch;
    const auto echo = encodeFrame(ClientMessage::of(kEchoType), Compression::Never);
    for (int i = 0; i < 20000; ++i) batch.insert(batch.end(), echo.begin(), echo.end());
    // Until the daemon has closed some of them for what all hold, and a while
    // longer; then they all go at once, their unread requests still on the way.
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (auto& client : clients) {
        senders.emplace_back([&, fd = client->fd()] { sendRepeatedly(fd, batch, 0ms, stop); });
    }
    // A sanitized or emulated daemon takes minutes to queue that much: there
    // the flood only runs the paths, for a few seconds.
    const bool closedSome =
        !kResidentMeaningful || server_->waitForLog("Replies waiting to be sent hold more than", 240s);
    std::this_thread::sleep_for(5s);
    stop = true;
    for (auto& sender : senders) sender.join();
    clients.clear();
    EXPECT_TRUE(closedSome) << server_->log();
    ASSERT_TRUE(connectionsGone(idleThreads)) << status("Threads") << " threads, idle " << idleThreads;
    const long peakKb = status("VmHWM");
    const auto gone = Clock::now();
    long residentKb = status("VmRSS");
    while (residentKb > idleKb + kGivenBackWithinKb && Clock::now() - gone < 30s) {
        std::this_thread::sleep_for(200ms);
        residentKb = status("VmRSS");
    }
    RecordProperty("peak_kB", std::to_string(peakKb));
    RecordProperty("after_kB", std::to_string(residentKb));
    RecordProperty("idle_kB", std::to_string(idleKb));
    if (kResidentMeaningful) {
        EXPECT_LE(peakKb, budgetsKb + marginKb)
            << "peak " << peakKb << " kB against budgets of " << budgetsKb << " kB and margins of " << marginKb
            << " kB; idle " << idleKb << " kB";
        EXPECT_LE(residentKb, idleKb + kGivenBackWithinKb)
            << "30 s after the last connection went: " << residentKb << " kB resident, idle " << idleKb << " kB";
    }
    // And the daemon serves afterwards.
    auto after = helloFrom("127.0.0.250");
    ASSERT_TRUE(after) << server_->log();
    EXPECT_TRUE(after->send(ClientMessage::of(kEchoType)) && after->receiveType(17, 60s).has_value());
}

}  // namespace
}  // namespace resident_memory
}  // namespace tavlink::test
