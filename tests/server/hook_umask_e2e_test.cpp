// The daemon as a child started with a file-creation mask (as a service
// manager's UMask= sets it): a hook's files get that mask, not another.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/support/protocol_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace tavlink {
namespace {

using test::ProtocolClient;
using test::Settings;
using test::TestServer;

TEST(HookUmaskE2e, HookFilesGetTheMaskTheDaemonWasStartedWith) {
    test::TempDir dir;
    const std::string made = dir.file("made");
    const mode_t previous = ::umask(077);
    auto server = std::make_unique<TestServer>(
        Settings{{"onClientConnect", "umask > " + made + ".mask; touch " + made}});
    ::umask(previous);
    ASSERT_TRUE(server->started()) << server->log();
    ProtocolClient client;
    ASSERT_TRUE(client.connect(server->port()));
    ASSERT_TRUE(server->waitForLog("onClientConnect '")) << server->log();
    EXPECT_EQ(test::readFile(made + ".mask"), "0077\n");
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace tavlink
