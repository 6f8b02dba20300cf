// An idle daemon sleeps: with no client and its defaults (DNS-SD on a link
// of a namespace of the test's own), all its threads together wake only a few
// times a second. Every wait is on a descriptor, a condition or a timer that
// is due, not a poll.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "tests/support/build_speed.h"
#include "tests/support/network_namespace.h"
#include "tests/support/process_figures.h"
#include "tests/support/test_server.h"

namespace tavlink {
namespace {

using namespace std::chrono_literals;

TEST(IdleWakeUpsE2e, IdleDaemonWakesAtMostTenTimesASecond) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for the namespaces";
    if (test::kSanitized || test::kEmulated) {
        GTEST_SKIP() << "a sanitizer's or emulator's own threads wake on their own schedule";
    }
    test::NetworkNamespace server;
    test::NetworkNamespace peer;
    ASSERT_TRUE(server.valid() && peer.valid());
    ASSERT_TRUE(test::linkNamespaces(server, "192.0.2.1/24", peer, "192.0.2.2/24"));
    std::unique_ptr<test::TestServer> daemon;
    server.run([&] { daemon = std::make_unique<test::TestServer>(); });
    ASSERT_TRUE(daemon->started()) << daemon->log();
    // Start-up and the first DNS-SD announcements are over by then.
    std::this_thread::sleep_for(4s);

    const pid_t pid = daemon->process().pid();
    constexpr auto kMeasured = 4s;
    const auto before = test::contextSwitchesByThread(pid);
    const auto from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kMeasured);
    const auto after = test::contextSwitchesByThread(pid);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    ASSERT_FALSE(after.empty()) << daemon->log();

    const test::WakeUps wakeUps = test::wakeUpsBetween(before, after);
    // At most 10 a second, less a margin for the preemptions a loaded machine adds.
    EXPECT_LE(wakeUps.total / seconds, 8.0) << "pid " << pid << ": " << wakeUps.total << " in " << seconds << " s: " << wakeUps.byThread;
}

}  // namespace
}  // namespace tavlink
