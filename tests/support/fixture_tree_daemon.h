#pragma once
// The real daemon in a private mount namespace whose /sys is a fixture tree
// built from a real kernel's view; device nodes are regular files in the -d
// directory, named as the daemon names the nodes it makes.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/protocol_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"
#include "tests/support/usb_fixture_tree.h"

namespace tavlink::test {

class FixtureTreeDaemonTest : public ::testing::Test {
protected:
    void SetUp() override;
    // The daemon over the tree, started (a failure to start is reported).
    std::unique_ptr<TestServer> start(Settings settings = {});

    TempDir dir_;
    std::unique_ptr<UsbFixtureTree> tree_;
    std::string nodes_;
};

// The device infos answering one list-devices request sent with that context
// (an echo after it marks the end: answers go out in order). Announcements of
// devices listed meanwhile carry no context and are passed over.
std::vector<ClientMessage> listDevices(ProtocolClient& client, const std::array<std::uint32_t, 5>& context);

}  // namespace tavlink::test
