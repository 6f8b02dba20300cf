// The daemon started inside a real cgroup with a memory limit sizes itself
// from that limit and says so in its start-up line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace tavlink {
namespace {

using test::TestServer;

struct CgroupTree {
    std::string mount;    // where new cgroups go, right below its root
    std::string own;      // this process's cgroup directory
    std::string limitFile;
    const char* version;
};

// The controller's path of this process in /proc/self/cgroup, for v1
// ("4:memory:/x") or the unified hierarchy ("0::/x").
std::optional<std::string> ownPath(bool unified) {
    std::ifstream file("/proc/self/cgroup");
    std::string line;
    while (std::getline(file, line)) {
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
        if (unified ? line.compare(0, 3, "0::") == 0 : controllers.find(",memory,") != std::string::npos) {
            return line.substr(second + 1);
        }
    }
    return std::nullopt;
}

// The v2 root when it hands the memory controller down, else v1's memory mount.
std::optional<CgroupTree> memoryCgroups() {
    std::ifstream subtree("/sys/fs/cgroup/cgroup.subtree_control");
    std::stringstream controllers;
    controllers << subtree.rdbuf();
    if (subtree && controllers.str().find("memory") != std::string::npos) {
        if (auto path = ownPath(true)) {
            return CgroupTree{"/sys/fs/cgroup", "/sys/fs/cgroup" + *path, "memory.max", "v2"};
        }
    }
    if (std::filesystem::exists("/sys/fs/cgroup/memory/memory.limit_in_bytes")) {
        if (auto path = ownPath(false)) {
            return CgroupTree{"/sys/fs/cgroup/memory", "/sys/fs/cgroup/memory" + *path, "memory.limit_in_bytes", "v1"};
        }
    }
    return std::nullopt;
}

bool writeText(const std::string& path, const std::string& text) {
    std::ofstream file(path);
    file << text;
    file.flush();
    return static_cast<bool>(file);
}

TEST(MemorySizingE2e, SizesItselfFromTheLimitOfItsCgroup) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a cgroup";
    const auto tree = memoryCgroups();
    if (!tree) GTEST_SKIP() << "no cgroup memory controller this test can use";
    const std::string name = "/tavlink-sizing-" + std::to_string(::getpid());
    const std::string cgroup = tree->mount + name;
    if (!std::filesystem::create_directory(cgroup)) GTEST_SKIP() << "cannot make a cgroup under " << tree->mount;
    ASSERT_TRUE(writeText(cgroup + "/" + tree->limitFile, "268435456"));
    const std::string self = std::to_string(::getpid());
    // The daemon is born inside it; this process goes back at once.
    ASSERT_TRUE(writeText(cgroup + "/cgroup.procs", self));
    auto server = std::make_unique<TestServer>();
    const bool back = writeText(tree->own + "/cgroup.procs", self);
    ASSERT_TRUE(back);
    ASSERT_TRUE(server->started()) << server->log();
    EXPECT_NE(server->log().find("Sized for 256 MiB of memory (cgroup " + std::string(tree->version) + " " + name +
                                 "): "),
              std::string::npos)
        << server->log();
    server->stop();
    server.reset();
    std::filesystem::remove(cgroup);
}

TEST(MemorySizingE2e, StartUpLineNamesTheFigureAndTheBounds) {
    TestServer server;
    ASSERT_TRUE(server.started()) << server.log();
    const std::string log = server.log();
    const std::size_t at = log.find("Sized for ");
    ASSERT_NE(at, std::string::npos) << log;
    const std::string line = log.substr(at, log.find('\n', at) - at);
    for (const char* part : {" MiB of memory (", " MiB for requests, ", " MiB for replies, ",
                             " MiB for large messages (", " KiB of it kept), ", " connections at most"}) {
        EXPECT_NE(line.find(part), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace tavlink
