// Device info to clients in-process: a fixture tree enumerated into the
// device list, clients on socketpairs, list devices through the handler table.
#include "server/device_announcements.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "net/connection/connection_list.h"
#include "net/connection/connection_removal.h"
#include "net/connection/connection_timer.h"
#include "net/transport/tcp_transport.h"
#include "runtime/config_store.h"
#include "runtime/platform_paths.h"
#include "runtime/server_options.h"
#include "server/binding_list.h"
#include "server/device_manager.h"
#include "server/requests/request_table.h"
#include "tests/support/protocol_client.h"
#include "tests/support/socketpair_connection.h"
#include "tests/support/temp_dir.h"
#include "tests/support/usb_fixture_tree.h"
#include "usb/claimed_hubs.h"
#include "usb/device_nodes.h"
#include "usb/enumeration.h"
#include "usb/managed_device_list.h"

namespace tavlink {
namespace {

using test::ClientMessage;
using test::ProtocolClient;

// Each test gets a fresh fixture tree under its own temporary directory, an empty configuration
// and a running DeviceManager. TearDown takes these down again so the next test starts with no
// devices, claimed hubs or created nodes.
class Announcements : public ::testing::Test {
protected:
    void SetUp() override {
        // The tree sits under the temporary directory's "root", and setRoots points the platform
        // paths at it, so enumeration reads the fixture's sysfs and not the host's.
        tree_ = std::make_unique<test::UsbFixtureTree>(dir_.path() + "/root");
        platform::setRoots(tree_->roots());
        // An empty file is written and loaded so that no setting from an earlier test carries
        // over; the ASSERT ends SetUp if loading fails.
        test::writeFile(dir_.file("config.ini"), "");
        ASSERT_TRUE(configStore().loadConfig(dir_.file("config.ini").c_str(), false));
        // Without the handler table, the list and echo requests sent over the socketpairs would
        // reach no handler.
        fillHandlerTable();
        ASSERT_EQ(deviceManager().start(), 0);
    }
    void TearDown() override {
        // A rescan still running would read the tree that goes next.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Polls every 10 ms for at most 30 s; the EXPECT after the loop reports a rescan still
        // running at the deadline instead of hanging the suite.
        while (rescansRunning() > 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(rescansRunning(), 0);
        // Clients go first and the connection watchers are awaited before the device list, hubs
        // and nodes are cleared, so no thread still serving a client sees that state vanish.
        disconnectAllClients("test end");
        deviceManager().stopDeviceManager();
        waitForConnectionWatchers();
        test::clearDeviceList();
        resetClaimedHubs();
        resetCreatedNodes();
        platform::setRoots({});
    }

    // Opens a client over a socketpair that appears to come from 127.0.0.1. The client version is
    // set straight on the Connection, with no hello, so each test picks which announcement rules
    // apply. The new connection id is written through id only when a pointer is given.
    std::unique_ptr<ProtocolClient> connect(ClientVersion version, std::uint16_t* id = nullptr) {
        std::uint16_t newId = 0;
        auto client = test::connectOverSocketpair(0x7f000001, &newId);
        withConnection(newId, [&](Connection& c) { c.clientVersion = version; });
        if (id) *id = newId;
        return client;
    }

    // Device infos that arrive before the answer to an echo sent now.
    std::vector<ClientMessage> infosBeforeEcho(ProtocolClient& client) {
        std::vector<ClientMessage> infos;
        EXPECT_TRUE(client.send(ClientMessage::of(2)));
        while (auto m = client.receive()) {
            if (m->type == 17) return infos;
            if (m->type == 16) infos.push_back(*m);
        }
        ADD_FAILURE() << "no echo reply";
        return infos;
    }

    // Members are destroyed in reverse order, so tree_ goes before dir_, the temporary directory
    // that holds it.
    test::SimulatedNodes simulated_;
    test::TempDir dir_;
    std::unique_ptr<test::UsbFixtureTree> tree_;
};

// Reads the device address from payload offset 132 of each info, in arrival order, so a comparison
// of the results also checks the order.
std::vector<std::uint32_t> addressesOf(const std::vector<ClientMessage>& infos) {
    std::vector<std::uint32_t> out;
    for (const auto& m : infos) out.push_back(m.payloadU32(132));
    return out;
}

// The fixture enumerates to eight managed devices, one of them the hub at 13. Versions 5.5.7 and
// 5.4.9 get seven infos without the hub, while 5.5.8 and 6.0.0 get all eight. This places the
// cut-off between 5.5.7 and 5.5.8.
TEST_F(Announcements, ListDevicesAnswersEachDeviceHubsOnlyToNewClients) {
    enumerateUsbDevices();
    std::vector<std::uint32_t> all = managedDeviceAddresses();
    ASSERT_EQ(all.size(), 8u);
    std::vector<std::uint32_t> withoutHub;
    for (std::uint32_t a : all) {
        if (a != 13) withoutHub.push_back(a);
    }
    struct Case {
        ClientVersion version;
        bool hubs;
    } cases[] = {{{5, 5, 7}, false}, {{5, 5, 8}, true}, {{6, 0, 0}, true}, {{5, 4, 9}, false}};
    for (const Case& c : cases) {
        auto client = connect(c.version);
        ClientMessage list = ClientMessage::of(9);
        // A context and a device address that the server would not choose itself, so the loop
        // below can check that each info copies both back from the request.
        list.context = {1, 2, 3, 4, 5};
        list.deviceAddress = 99;
        ASSERT_TRUE(client->send(list));
        std::vector<ClientMessage> infos = infosBeforeEcho(*client);
        // The patch number is streamed so a failure names its case.
        EXPECT_EQ(addressesOf(infos), c.hubs ? all : withoutHub) << int(c.version.patch);
        for (const auto& m : infos) {
            EXPECT_EQ(m.context, list.context);
            EXPECT_EQ(m.deviceAddress, 99u);
            EXPECT_EQ(m.payload.size(), 539u);
        }
    }
}

// A null target sends to every connected client. The 5.5.7 client misses the hub, and an address
// that nothing has (4242) is still announced, to both clients.
TEST_F(Announcements, BroadcastsAndDevicesThatAreGone) {
    enumerateUsbDevices();
    auto oldClient = connect({5, 5, 7});
    auto newClient = connect({5, 5, 8});
    sendDeviceInfo(13, nullptr);   // the hub
    sendDeviceInfo(131, nullptr);  // the serial adapter behind it
    sendDeviceInfo(4242, nullptr); // nothing has this address
    auto seenOld = infosBeforeEcho(*oldClient);
    auto seenNew = infosBeforeEcho(*newClient);
    EXPECT_EQ(addressesOf(seenOld), (std::vector<std::uint32_t>{131, 4242}));
    EXPECT_EQ(addressesOf(seenNew), (std::vector<std::uint32_t>{13, 131, 4242}));
    // The last info to the new client is the one for 4242. Its 539-byte payload is all zero except
    // the address, little-endian at 132–133. 4242 is 0x1092, so byte 132 is 0x92 and byte 133 is
    // 0x10. A broadcast carries device address 0 in its header.
    const ClientMessage& gone = seenNew.back();
    std::vector<std::uint8_t> want(539, 0);
    want[132] = 4242 & 0xff;
    want[133] = 4242 >> 8;
    EXPECT_EQ(gone.payload, want);
    EXPECT_EQ(gone.deviceAddress, 0u);
    // Byte 538, the last byte of the payload, holds the port count of a hub info; the fixture hub
    // has 8.
    EXPECT_EQ(seenNew[0].payload[538], 8);   // the hub's port count
    // The serial adapter's info names its port (byte 499) and its hub's address (u32 at 500), and
    // carries a 128-byte text at offset 306.
    EXPECT_EQ(seenNew[1].payload[499], 1);   // port 1
    EXPECT_EQ(seenNew[1].payloadU32(500), 13u);  // of hub 13
    EXPECT_EQ(seenNew[1].payloadText(306, 128), "1-0000:00:03.0-3.1");
}

// Connection 4321 belongs to no client, so both replies have nowhere to go; the test passes if
// neither call crashes or hangs. target keeps a raw pointer into request, which stays alive until
// the scope ends, after both calls.
TEST_F(Announcements, ReplyToAConnectionThatIsGone) {
    enumerateUsbDevices();
    MessagePtr request = ProtocolMessage::create(9, 0);
    ReplyTarget target{4321, request.get()};
    sendDeviceInfo(13, &target);   // hub: freed unsent
    sendDeviceInfo(131, &target);  // other: handed on and dropped there
}

// Both clients connect before enumeration, so each device reaches them as a broadcast when it is
// found. Nothing requested these infos, so their context is all zero.
TEST_F(Announcements, NewDevicesAreBroadcastAsTheyAreFound) {
    auto oldClient = connect({5, 5, 7});
    auto newClient = connect({5, 5, 8});
    enumerateUsbDevices();
    auto seenOld = infosBeforeEcho(*oldClient);
    auto seenNew = infosBeforeEcho(*newClient);
    EXPECT_EQ(seenOld.size(), 7u);
    EXPECT_EQ(seenNew.size(), 8u);
    for (const auto& m : seenNew) {
        EXPECT_EQ(m.payload[136], 1);  // available
        EXPECT_EQ(m.context, (std::array<std::uint32_t, 5>{}));
    }
}

// The holder's host and 16-byte uuid are set straight on its Connection. With bytes 0xa0 to 0xaf,
// the uuid spans payload offsets 137 (0xa0) to 152 (0xaf) of the bound device's info.
TEST_F(Announcements, BoundDevicesNameTheirHolder) {
    enumerateUsbDevices();
    std::uint16_t holderId = 0;
    auto holder = connect({5, 5, 8}, &holderId);
    withConnection(holderId, [](Connection& c) {
        c.clientHost = "bench-host";
        for (int i = 0; i < 16; ++i) c.uuid[i] = static_cast<std::uint8_t>(0xa0 + i);
    });
    auto viewer = connect({5, 5, 8});
    addBinding({.id = 7, .connectionId = holderId, .deviceAddress = 131, .clientId = "holder-id"});
    // A binding whose connection has left the list still names its client id.
    addBinding({.id = 8, .connectionId = 999, .deviceAddress = 132, .clientId = "left"});
    // A list request with no context, sent only after both bindings exist.
    ASSERT_TRUE(viewer->send(ClientMessage::of(9)));
    std::vector<ClientMessage> infos = infosBeforeEcho(*viewer);
    // The infos are already in hand, so the bindings are removed before the checks and none is
    // left behind.
    removeBinding(7);
    removeBinding(8);
    int checked = 0;
    for (const ClientMessage& m : infos) {
        std::uint32_t address = m.payloadU32(132);
        if (address == 131) {
            ++checked;
            EXPECT_EQ(m.payload[137], 0xa0);
            EXPECT_EQ(m.payload[152], 0xaf);
            EXPECT_EQ(m.payloadText(226, 64), "holder-id");
            EXPECT_EQ(m.payloadText(434, 64), "bench-host");
        } else if (address == 132) {
            ++checked;
            EXPECT_EQ(m.payloadText(226, 64), "left");
            EXPECT_EQ(m.payload[137], 0);
            EXPECT_EQ(m.payloadText(434, 64), "");
        } else {
            // Any device without a binding carries an empty client id at offset 226.
            EXPECT_EQ(m.payloadText(226, 64), "") << address;
        }
    }
    // checked confirms that both bound addresses appeared in the list and were not silently
    // skipped.
    EXPECT_EQ(checked, 2);
}

// Matching of vendor/product ignores case and leading zeros: "0424/EC00" removes "424/ec00". Every
// duplicate goes. A request without a serial removes only the entry without one, and a request
// with a serial removes only that entry. Serials compare case-sensitively ("abc" leaves "ABC"). A
// request with no match leaves the setting as it was, and removing the last entry leaves an empty
// string.
TEST(Unignore, ItemsRemoved) {
    struct Case {
        const char* setting;
        const char* request;
        const char* kept;
    } cases[] = {
        {"424/ec00,424/7800", "0424/EC00", "424/7800"},
        {"424/ec00,424/ec00,1/2", "424/ec00", "1/2"},
        {"424/ec00/ABC,424/ec00", "424/ec00", "424/ec00/ABC"},
        {"424/ec00/ABC,424/ec00", "424/ec00/ABC", "424/ec00"},
        {"424/ec00/ABC", "424/ec00/abc", "424/ec00/ABC"},
        {"1/2,3/4", "5/6", "1/2,3/4"},
        {"1/2", "1/2", ""},
    };
    // The request is streamed so a failing case can be told apart.
    for (const Case& c : cases) EXPECT_EQ(ignoredDevicesWithout(c.setting, c.request), c.kept) << c.request;
}

// Device 11 is left out by the "627/1" entry. Unignoring rewrites the setting at once, while the
// rescan that manages 11 runs in the background, so the loop polls up to 30 s for 11, 12 and 132.
TEST_F(Announcements, UnignoreRewritesTheSettingAndRescans) {
    ASSERT_TRUE(setConfigProperty("IgnoredDevices", "627/1,46f4/2"));
    enumerateUsbDevices();
    EXPECT_FALSE(isDeviceManaged(11));
    unignoreDevice("627/1");
    EXPECT_EQ(getConfigString("IgnoredDevices"), "46f4/2");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(isDeviceManaged(11) && isDeviceManaged(12) && isDeviceManaged(132)) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(isDeviceManaged(11));
    EXPECT_TRUE(isDeviceManaged(132));
    EXPECT_FALSE(isDeviceManaged(15));
}

// With no setting present, unignoring starts from the default list. The result implies that the
// default holds 424/ec00 and 424/7800, and that unignoring removes 424/7800 from it.
TEST_F(Announcements, UnignoreWithoutTheSettingWritesTheDefault) {
    ASSERT_FALSE(getConfigString("IgnoredDevices"));
    unignoreDevice("424/7800");
    EXPECT_EQ(getConfigString("IgnoredDevices"), "424/ec00");
}

}  // namespace
}  // namespace tavlink
