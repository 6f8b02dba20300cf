// The real daemon in network and mount namespaces of its own: /sys is a
// fixture tree, and a virtual network device named like a USB device makes
// the kernel announce that device to the daemon's uevent socket.
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/forged_uevent.h"
#include "tests/support/network_namespace.h"
#include "tests/support/protocol_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"
#include "tests/support/usb_fixture_tree.h"
#include "tests/support/virtual_usb_device.h"
#include "usb/uevent_socket.h"

namespace tavlink {
namespace {

namespace fs = std::filesystem;
using test::ClientMessage;
using test::ProtocolClient;

class HotplugE2e : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for the namespaces";
        tree_ = std::make_unique<test::UsbFixtureTree>(dir_.path() + "/root");
        test::writeFile(tree_->sysDir() + "/class/net/eth0/address", "02:11:22:33:44:55\n");
        nodes_ = dir_.path() + "/nodes";
        tree_->writeDaemonNodes(nodes_);
    }

    std::unique_ptr<test::TestServer> start() {
        test::DaemonSpec spec;
        spec.privateNetwork = true;
        spec.bindMounts.emplace_back(tree_->sysDir(), "/sys");
        spec.args = {"-d", nodes_};
        spec.workDir = dir_.path();
        auto server = std::make_unique<test::TestServer>(test::Settings{{"UseAVAHI", "0"}}, std::move(spec));
        EXPECT_TRUE(server->started()) << server->log();
        return server;
    }

    // The next device info for that address, skipping everything else.
    static std::optional<ClientMessage> deviceInfo(ProtocolClient& client, std::uint32_t address) {
        while (auto m = client.receive(std::chrono::seconds(30))) {
            if (m->type == 16 && m->payloadU32(132) == address) return m;
        }
        return std::nullopt;
    }

    test::TempDir dir_;
    std::unique_ptr<test::UsbFixtureTree> tree_;
    std::string nodes_;
};

void sendForged(const test::NetworkNamespace& network, const std::string& text) {
    network.run([&] { test::sendForgedUevent(text, kUeventGroupKernel); });
}

TEST_F(HotplugE2e, PluggedDeviceIsAnnouncedAndAForgedOneIsNot) {
    auto server = start();
    ASSERT_TRUE(server->started());
    ASSERT_TRUE(server->waitForCount("Found ", 8)) << server->log();
    test::NetworkNamespace network(server->process().pid());
    ASSERT_TRUE(network.valid());
    ASSERT_EQ(network.shell("ip link set lo up"), 0);
    ProtocolClient client;
    network.run([&] { ASSERT_TRUE(client.connect(server->port())); });
    ASSERT_TRUE(client.hello("watcher", "host", {6, 0, 0}));
    ASSERT_TRUE(network.waitForUeventListener(kUeventGroupKernel));

    // Plugged after start-up, so only the hot-plug worker can find them.
    test::addVirtualUsbDevice(*tree_, "1-4", nodes_);
    test::addVirtualUsbDevice(*tree_, "1-8");
    sendForged(network, "add@/devices/virtual/net/1-8");
    ASSERT_EQ(network.shell("ip link add 1-4 type veth peer name hp0"), 0);

    // Messages come in order: the forged one would have been announced first.
    std::optional<ClientMessage> info;
    while (auto m = client.receive(std::chrono::seconds(30))) {
        if (m->type != 16) continue;
        ASSERT_EQ(m->payloadU32(132), 14u) << "only the kernel's device is announced";
        info = m;
        break;
    }
    ASSERT_TRUE(info) << server->log();
    EXPECT_EQ(info->payload[136], 1);  // available
    EXPECT_EQ(info->context, (std::array<std::uint32_t, 5>{}));
    EXPECT_TRUE(server->waitForLog("Found High speed device [0627:0001] \"QEMU, QEMU USB Keyboard\" at address 14\n"));
    EXPECT_EQ(server->countInLog("at address 18\n"), 0u);

    test::ExitInfo exit = server->stop();
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 0) << server->process().stderrText() << server->log();
}

}  // namespace
}  // namespace tavlink
