// The daemon started inside a real cgroup with a memory limit sizes itself
// from that limit and says so in its start-up line.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/memory_cgroup.h"
#include "tests/support/test_server.h"

namespace tavlink {
namespace {

using test::MemoryCgroup;
using test::TestServer;

// Skips instead of failing when MemoryCgroup::make cannot create a 256 MiB cgroup, and passes why
// on as the skip reason.
TEST(MemorySizingE2e, SizesItselfFromTheLimitOfItsCgroup) {
    std::string why;
    const auto cgroup = MemoryCgroup::make(256u << 20, why);
    if (!cgroup) GTEST_SKIP() << why;
    std::unique_ptr<TestServer> server;
    // The server is constructed inside bornInside's callback, so the daemon begins as a member of
    // the cgroup whose limit it is expected to report.
    ASSERT_TRUE(cgroup->bornInside([&] { server = std::make_unique<TestServer>(); }));
    ASSERT_TRUE(server->started()) << server->log();
    // The expected prefix is built from the cgroup's own version and name, so the line must name
    // this cgroup and not just a 256 MiB figure.
    EXPECT_NE(server->log().find("Sized for 256 MiB of memory (cgroup " + std::string(cgroup->version()) + " " +
                                 cgroup->name() + "): "),
              std::string::npos)
        << server->log();
    server->stop();
}

// Without a cgroup the figures depend on the host, so only the fixed fragments of the first line
// starting with "Sized for " are checked.
TEST(MemorySizingE2e, StartUpLineNamesTheFigureAndTheBounds) {
    TestServer server;
    ASSERT_TRUE(server.started()) << server.log();
    const std::string log = server.log();
    const std::size_t at = log.find("Sized for ");
    ASSERT_NE(at, std::string::npos) << log;
    // If no newline follows, find returns npos and the huge count makes substr take the rest of
    // the log.
    const std::string line = log.substr(at, log.find('\n', at) - at);
    for (const char* part : {" MiB of memory (", " MiB for requests, ", " MiB for replies, ",
                             " MiB for large messages (", " KiB of it kept), ", " connections at most"}) {
        EXPECT_NE(line.find(part), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace tavlink
