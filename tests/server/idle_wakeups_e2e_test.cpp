// An idle daemon sleeps: with no client and its defaults (DNS-SD on a link
// of a namespace of the test's own), all its threads together wake only a few
// times a minute. Every wait is on a descriptor, a condition or a timer that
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
    // Start-up, the first DNS-SD announcements and the configuration's first
    // write (a period after the start-up's changes) are over by then.
    std::this_thread::sleep_for(10s);

    const pid_t pid = daemon->process().pid();
    constexpr auto kMeasured = 6s;
    const auto before = test::contextSwitchesByThread(pid);
    const auto from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kMeasured);
    const auto after = test::contextSwitchesByThread(pid);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    ASSERT_FALSE(after.empty()) << daemon->log();

    const test::WakeUps wakeUps = test::wakeUpsBetween(before, after);
    // The promise is 10 a second. Idle, only the responder's own timers are
    // due, well under one a second: a thread that looks at a flag on a timer
    // (once a second is enough) shows here.
    EXPECT_LE(wakeUps.total / seconds, 1.0) << "pid " << pid << ": " << wakeUps.total << " in " << seconds << " s: " << wakeUps.byThread;
}

}  // namespace
}  // namespace tavlink
