// Listing, hubs, port claims and ignoring against the real daemon over a
// fixture tree of a real kernel's USB view.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "tests/support/fixture_tree_daemon.h"

namespace tavlink {
namespace {

using test::ClientMessage;
using test::ProtocolClient;

class DeviceListE2e : public test::FixtureTreeDaemonTest {
protected:
    // The device infos answering one list-devices request.
    static std::vector<ClientMessage> list(ProtocolClient& client) {
        // Every list request carries the same five-byte context; which replies count as the answer
        // is decided inside test::listDevices.
        return test::listDevices(client, {11, 22, 33, 44, 55});
    }

    // Messages of other types than device info (pings skipped) up to the
    // answer of an echo sent now; the device infos among them go to infos.
    static std::vector<ClientMessage> repliesBeforeEcho(ProtocolClient& client,
                                                        std::vector<ClientMessage>* infos = nullptr) {
        // The echo goes out after whatever the caller sent earlier, so its answer marks the point
        // where the effects of those earlier messages have been seen.
        std::vector<ClientMessage> replies;
        EXPECT_TRUE(client.send(ClientMessage::of(2)));
        while (auto m = client.receive()) {
            // The echo's answer ends the scan; anything that arrives after it stays unread in the
            // client.
            if (m->type == 17) return replies;
            // Device infos go to infos only when the caller asked for them; otherwise they are
            // dropped along with pings.
            if (m->type == 16 && infos) infos->push_back(*m);
            if (m->type != 16 && m->type != 12) replies.push_back(*m);
        }
        // receive() returned nothing before the echo's answer came, so the connection ended or the
        // wait ran out.
        ADD_FAILURE() << "no echo reply";
        return replies;
    }

    // The payload is the raw text followed by one NUL unless withNul is false. The daemon drops
    // the NUL-less form without acting on it, as the unignore test shows.
    static ClientMessage unignore(const std::string& text, bool withNul = true) {
        ClientMessage m = ClientMessage::of(80, std::vector<std::uint8_t>(text.begin(), text.end()));
        if (withNul) m.payload.push_back(0);
        return m;
    }

    // Reads the u32 at offset 132 of each device info and sorts the values, so expectations do not
    // depend on arrival order. Duplicates are kept, so a device listed twice would fail the
    // comparison.
    static std::vector<std::uint32_t> addresses(const std::vector<ClientMessage>& infos) {
        std::vector<std::uint32_t> out;
        for (const auto& m : infos) out.push_back(m.payloadU32(132));
        std::sort(out.begin(), out.end());
        return out;
    }

};

TEST_F(DeviceListE2e, ListDevicesShowsTheTreeAndHubsOnlyToNewClients) {
    auto server = start();
    ASSERT_TRUE(server->started());
    // The listener is up before the devices are enumerated.
    ASSERT_TRUE(server->waitForCount("Found ", 8)) << server->log();
    EXPECT_TRUE(server->waitForLog("Found Full speed device [0409:55aa] \"QEMU, QEMU USB Hub\" at address 13\n"));

    ProtocolClient newer, older;
    ASSERT_TRUE(newer.connect(server->port()));
    ASSERT_TRUE(older.connect(server->port()));
    ASSERT_TRUE(newer.hello("new", "host", {5, 5, 8}));
    ASSERT_TRUE(older.hello("old", "host", {5, 5, 7}));

    std::vector<ClientMessage> seenNew = list(newer);
    std::vector<ClientMessage> seenOld = list(older);
    // The two lists differ only in address 13, the hub logged above, which only the client that
    // said hello with 5.5.8 gets.
    EXPECT_EQ(addresses(seenNew), (std::vector<std::uint32_t>{11, 12, 13, 15, 26, 31, 131, 132}));
    EXPECT_EQ(addresses(seenOld), (std::vector<std::uint32_t>{11, 12, 15, 26, 31, 131, 132}));

    // Only the info for address 131 is checked field by field; every other entry is checked by
    // address alone.
    for (const ClientMessage& m : seenNew) {
        if (m.payloadU32(132) != 131) continue;
        // The 16-bit fields are little-endian: bytes 0 and 1 give 0x0403, and bytes 2 and 3 give
        // 0x6001.
        EXPECT_EQ(m.payload[0] | m.payload[1] << 8, 0x0403);
        EXPECT_EQ(m.payload[2] | m.payload[3] << 8, 0x6001);
        EXPECT_EQ(m.payloadText(4, 64), "QEMU");
        EXPECT_EQ(m.payloadText(68, 64), "QEMU USB SERIAL");
        EXPECT_EQ(m.payload[136], 1);
        EXPECT_EQ(m.payload[223], 0xff);  // vendor-specific interface
        EXPECT_EQ(m.payloadText(306, 128), "1-0000:00:03.0-3.1");
        EXPECT_EQ(m.payload[499], 1);
        // 13 matches the address of the hub found in the log above.
        EXPECT_EQ(m.payloadU32(500), 13u);
    }
    // A clean stop must end the daemon with exit status 0, which tells it apart from a crash or a
    // signal.
    test::ExitInfo exit = server->stop();
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 0) << server->process().stderrText();
}

TEST_F(DeviceListE2e, ClaimedHubPortIsReleasedAtShutdown) {
    auto server = start({{"ClaimPort", "132"}});
    ASSERT_TRUE(server->started());
    // Address 132 maps to port 2 on hub 1-3 in this fixture tree, and the claim is logged before
    // enumeration.
    EXPECT_TRUE(server->waitForLog("Claiming port 2 on hub /sys/bus/usb/devices/1-3\n"));
    // With the port claimed, seven devices are found instead of eight.
    ASSERT_TRUE(server->waitForCount("Found ", 7)) << server->log();
    ProtocolClient client;
    ASSERT_TRUE(client.connect(server->port()));
    ASSERT_TRUE(client.hello("new", "host", {6, 0, 0}));
    // The list lacks address 13 even for a 6.0.0 client, while the claimed port's device 132 is
    // still listed.
    EXPECT_EQ(addresses(list(client)), (std::vector<std::uint32_t>{11, 12, 15, 26, 31, 131, 132}));
    test::ExitInfo exit = server->stop();
    EXPECT_EQ(exit.status, 0) << server->process().stderrText() << server->log();
    // The release is logged exactly once, at shutdown, and not on every rescan.
    EXPECT_EQ(server->countInLog("Releasing all claimed ports on hub /sys/bus/usb/devices/1-3\n"), 1u);
}

TEST_F(DeviceListE2e, UnignoreTakesTheDevicesBack) {
    auto server = start({{"IgnoredDevices", "627/1,46f4/2"}});
    ASSERT_TRUE(server->started());
    // With both entries ignored, only four of the eight devices are found.
    ASSERT_TRUE(server->waitForCount("Found ", 4)) << server->log();
    ProtocolClient client;
    ASSERT_TRUE(client.connect(server->port()));
    ASSERT_TRUE(client.hello("new", "host", {5, 5, 8}));
    // Only the four devices left by the two ignore entries appear.
    EXPECT_EQ(addresses(list(client)), (std::vector<std::uint32_t>{13, 26, 31, 131}));

    ASSERT_TRUE(client.send(unignore("46f4/2", false)));  // no NUL inside the payload: dropped
    ASSERT_TRUE(client.send(unignore("627/1")));
    // The rescan announces each device it takes to every client, maybe before the echo's answer.
    std::vector<ClientMessage> early;
    // The unignore requests produce no replies of their own. Device infos that are already
    // announced are collected here so the loop below does not wait for them again.
    EXPECT_TRUE(repliesBeforeEcho(client, &early).empty());
    std::set<std::uint32_t> announced;
    for (const ClientMessage& m : early) {
        // Announcements answer no request, so their context is all zero rather than the list
        // request's marker.
        EXPECT_EQ(m.context, decltype(m.context){});
        announced.insert(m.payloadU32(132));
    }
    // The remaining announcements are awaited one at a time, each wait allowing up to thirty
    // seconds.
    while (!(announced.count(11) && announced.count(12) && announced.count(132))) {
        std::optional<ClientMessage> m = client.receiveType(16, std::chrono::seconds(30));
        ASSERT_TRUE(m) << server->log();
        EXPECT_EQ(m->context, decltype(m->context){});
        announced.insert(m->payloadU32(132));
    }
    // Address 15 is never announced and stays out of the list below, because its entry was dropped
    // along with the NUL-less request.
    EXPECT_EQ(announced.count(15), 0u);
    EXPECT_EQ(addresses(list(client)), (std::vector<std::uint32_t>{11, 12, 13, 26, 31, 131, 132}));

    test::ExitInfo exit = server->stop();
    EXPECT_EQ(exit.status, 0) << server->process().stderrText();
    // The config written at stop keeps only the entry that was not taken back.
    EXPECT_NE(test::readFile(server->dir().file("config.ini")).find("IgnoredDevices=46f4/2\n"), std::string::npos)
        << test::readFile(server->dir().file("config.ini"));
}

// The hook's exit status decides the outcome: 1 unignores the device, 0 leaves it ignored, and 2
// also sends the requester a type-24 text.
TEST_F(DeviceListE2e, UnignoreHookDecides) {
    struct Case {
        const char* hook;
        bool unignored;
        bool userText;  // INSUFFICIENT_PERMISSIONS_MSG to the requester
    } cases[] = {
        {"printf %s $UNIGNORE$ > unignore-seen; exit 1", true, false},
        {"printf %s $UNIGNORE$ > unignore-seen; exit 0", false, false},
        {"printf %s $UNIGNORE$ > unignore-seen; exit 2", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hook);
        auto server = start({{"IgnoredDevices", "627/1"}, {"OnDeviceUnignore", c.hook}});
        ASSERT_TRUE(server->started());
        // With 627/1 ignored, five devices are found.
        ASSERT_TRUE(server->waitForCount("Found ", 5)) << server->log();
        ProtocolClient client;
        ASSERT_TRUE(client.connect(server->port()));
        ASSERT_TRUE(client.hello("new", "host", {5, 5, 8}));
        ASSERT_TRUE(client.send(unignore("627/1")));
        // The hook has run once the echo after the request is answered.
        std::vector<ClientMessage> replies = repliesBeforeEcho(client);
        // Apart from the permission text in the exit-2 case, the request gets no reply at all.
        ASSERT_EQ(replies.size(), c.userText ? 1u : 0u);
        if (c.userText) {
            EXPECT_EQ(replies[0].type, 24);
            EXPECT_EQ(replies[0].payloadText(0, replies[0].payload.size()), "INSUFFICIENT_PERMISSIONS_MSG");
        }
        // The hook received the device text unchanged through $UNIGNORE$ in every case.
        EXPECT_EQ(test::readFile(dir_.path() + "/unignore-seen"), "627/1");
        if (c.unignored) {
            // After unignoring, the rescan takes the device at address 132.
            EXPECT_TRUE(server->waitForLog("at address 132\n")) << server->log();
        }
        test::ExitInfo exit = server->stop();
        EXPECT_EQ(exit.status, 0) << server->process().stderrText();
        std::string config = test::readFile(server->dir().file("config.ini"));
        // The entry leaves config.ini only when the device was unignored.
        EXPECT_EQ(config.find("IgnoredDevices=627/1\n") == std::string::npos, c.unignored) << config;
        // The file is removed so the next case cannot pass by reading this case's output.
        std::filesystem::remove(dir_.path() + "/unignore-seen");
    }
}

TEST_F(DeviceListE2e, BoundSecondsOfDevicesNobodyHoldsIsNotAnswered) {
    auto server = start();
    ASSERT_TRUE(server->started());
    ASSERT_TRUE(server->waitForCount("Found ", 8)) << server->log();
    ProtocolClient client;
    ASSERT_TRUE(client.connect(server->port()));
    ASSERT_TRUE(client.hello("new", "host", {5, 5, 8}));
    // 131 is a real device that no connection holds, and 4242 is an address with no device.
    // Neither request may produce a reply.
    for (std::uint32_t address : {131u, 4242u}) {
        ClientMessage request = ClientMessage::of(81);
        request.deviceAddress = address;
        ASSERT_TRUE(client.send(request));
    }
    // The echo's answer comes with nothing before it, so neither request was answered.
    EXPECT_TRUE(repliesBeforeEcho(client).empty());
    EXPECT_EQ(server->stop().status, 0);
}

}  // namespace
}  // namespace tavlink
