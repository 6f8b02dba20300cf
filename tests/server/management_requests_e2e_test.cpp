// Management requests against the real daemon over loopback.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/process_figures.h"
#include "tests/support/protocol_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace tavlink::test {
namespace {

std::vector<std::uint8_t> text(const std::string& value) {
    std::vector<std::uint8_t> bytes(value.begin(), value.end());
    bytes.push_back(0);
    return bytes;
}

ClientMessage request(std::uint8_t type, const std::string& value) { return ClientMessage::of(type, text(value)); }

// The configuration as written at exit.
std::string configAfterStop(TestServer& server) {
    // The daemon writes config.ini when it exits, so the server is stopped first. Reading the file
    // earlier would show the file as it was before the requests.
    server.stop();
    return readFile(server.dir().file("config.ini"));
}

// Putting a newline in front lets the first line match, and the trailing "\n" makes it a
// whole-line match. For example, "ServerName=old" is not found in "ServerName=older\n". A last
// line with no newline after it never matches.
bool hasLine(const std::string& config, const std::string& line) {
    return ("\n" + config).find("\n" + line + "\n") != std::string::npos;
}

// Holds one connection together with the 16-byte uuid that the daemon reported in its hello reply.
struct Client {
    ProtocolClient client;
    std::vector<std::uint8_t> uuid;
    bool open(TestServer& server) {
        if (!client.connect(server.port())) return false;
        auto info = client.hello();
        // A missing hello reply, or a payload shorter than 184 bytes, fails open(). Otherwise
        // bytes 168 to 183 are kept as the uuid.
        if (!info || info->payload.size() < 184) return false;
        uuid.assign(info->payload.begin() + 168, info->payload.begin() + 184);
        return true;
    }
};

// Each case sets up a fresh daemon. Both a missing hook and a hook exiting 1 rename the server.
// Exits 0 and 7 keep the old name, and exit 2 also sends the requester a permission text.
TEST(ManagementE2e, RenameFollowsTheHookVerdict) {
    struct Case {
        const char* hookExit;  // nullptr: no hook configured
        bool renamed;
        bool permissionText;
    };
    const Case cases[] = {{nullptr, true, false}, {"1", true, false}, {"0", false, false}, {"2", false, true},
                          {"7", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hookExit ? c.hookExit : "no hook");
        TempDir out;
        std::string file = out.file("rename.txt");
        Settings settings{{"ServerName", "old"}};
        if (c.hookExit) {
            // The hook prints the three placeholders separated by '|'. The new name holds ';' and
            // "$(id)", and the check below expects it written out exactly as given.
            settings.push_back({"OnServerRename", std::string("printf '%s|%s|%s' $NEW_NAME$ $CLIENT_ID$ $CONNECTION_ID$ > ") +
                                                      file + "; exit " + c.hookExit});
        }
        TestServer server(settings);
        ASSERT_TRUE(server.started()) << server.log();
        Client requester, other;
        ASSERT_TRUE(requester.open(server));
        ASSERT_TRUE(other.open(server));
        ASSERT_TRUE(requester.client.send(request(40, "new name; $(id)")));
        if (c.hookExit) {
            ASSERT_TRUE(server.process().waitForFile(file, "|")) << server.log();
            // The requester connected first, so its connection id is expected to be 1.
            EXPECT_EQ(readFile(file), "new name; $(id)|client|1");
        }
        if (c.renamed) {
            // Each connected client, not only the requester, gets the announcement of the new
            // name.
            for (Client* client : {&requester, &other}) {
                auto announcement = client->client.receiveType(41);
                ASSERT_TRUE(announcement) << server.log();
                EXPECT_EQ(announcement->payloadText(0, 128), "new name; $(id)");
            }
        }
        if (c.permissionText) {
            auto userText = requester.client.receiveType(24);
            ASSERT_TRUE(userText) << server.log();
            EXPECT_NE(std::string(userText->payload.begin(), userText->payload.end()).find("INSUFFICIENT_PERMISSIONS_MSG"),
                      std::string::npos);
        }
        std::string config = configAfterStop(server);
        // Exactly one of the two ServerName lines survives, chosen by the case's verdict.
        EXPECT_EQ(hasLine(config, "ServerName=new name; $(id)"), c.renamed) << config;
        EXPECT_EQ(hasLine(config, "ServerName=old"), !c.renamed) << config;
    }
}

TEST(ManagementE2e, RenameRefusesNamesThatWouldChangeTheFile) {
    TestServer server(Settings{{"ServerName", "old"}});
    ASSERT_TRUE(server.started()) << server.log();
    Client client;
    ASSERT_TRUE(client.open(server));
    // The names hold a tab, a ${...} placeholder and a DEL byte. All three must be refused, so
    // three refusal lines are counted and the file keeps "old".
    for (const char* name : {"a\tb", "x${HOME}", "del\x7f"}) ASSERT_TRUE(client.client.send(request(40, name)));
    ASSERT_TRUE(server.waitForCount("Refusing server name", 3)) << server.log();
    EXPECT_TRUE(hasLine(configAfterStop(server), "ServerName=old"));
}

// Hooks that have started, by the marker files they touched.
std::size_t startedRenameHooks(const TempDir& dir) {
    std::size_t started = 0;
    // Each hook touches "started-" followed by its new name. The markers for hold0 to hold19 count
    // how many of the twenty requested renames got a hook.
    for (int i = 0; i < 20; ++i) started += fileExists(dir.file("started-hold" + std::to_string(i)));
    return started;
}

TEST(ManagementE2e, RenamesUnderWayStopAtTheBoundAndTheShutdownWaitsForThemOnlySoLong) {
    TempDir out;
    const std::string release = out.file("release");
    // The hook polls for the release file every 0.05 s, up to 400 times (about 20 s), then exits
    // 1. Exit 1 is the renaming verdict, so the name stays "old" only because no hook ends before
    // shutdown.
    const std::string hook = "touch " + out.file("started-") + "$NEW_NAME$; i=0; while [ ! -e " + release +
                             " ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done; exit 1";
    TestServer server(Settings{{"ServerName", "old"}, {"OnServerRename", hook}});
    ASSERT_TRUE(server.started()) << server.log();
    Client client;
    ASSERT_TRUE(client.open(server));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(client.client.send(request(40, "hold" + std::to_string(i))));
    // Answered after every rename before it was admitted or refused.
    ASSERT_TRUE(client.client.send(ClientMessage::of(2)));
    // The echo answer may wait up to 30 s behind the admitted hooks.
    ASSERT_TRUE(client.client.receiveType(17, ProtocolClient::Ms(30000))) << server.log();
    // Polls up to 3000 times at 10 ms, about 30 s, until four markers exist.
    for (int i = 0; i < 3000 && startedRenameHooks(out) < 4; ++i) ::usleep(10000);
    // Exactly four hooks ran. The other sixteen renames were dropped at the bound of four in
    // progress.
    EXPECT_EQ(startedRenameHooks(out), 4u) << server.log();
    EXPECT_TRUE(server.waitForLog("Dropping a server rename from connection 1: 4 renames are in progress"))
        << server.log();

    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_EQ(server.stop().status, 0) << server.log();
    // The hooks would run for up to 20 s, so stopping in under 15 s shows the shutdown does not
    // wait for them to end.
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(15));
    // The release file lets the hook shells that are still polling end.
    writeFile(release, "");
    EXPECT_TRUE(server.waitForLog("Shutting down with 4 server renames whose hook has not ended")) << server.log();
    EXPECT_TRUE(hasLine(readFile(server.dir().file("config.ini")), "ServerName=old"));
    // Still four markers after shutdown, so no dropped rename started a hook later.
    EXPECT_EQ(startedRenameHooks(out), 4u);
}

TEST(ManagementE2e, ForwardReachesOnlyTheConnectionWithThatUuid) {
    TestServer server;
    ASSERT_TRUE(server.started()) << server.log();
    Client sender, target, bystander;
    ASSERT_TRUE(sender.open(server));
    ASSERT_TRUE(target.open(server));
    ASSERT_TRUE(bystander.open(server));
    ASSERT_NE(target.uuid, bystander.uuid);
    // The payload starts with the target's 16-byte uuid. The context, device address and four
    // extra bytes, one of them 0x00, must all arrive unchanged.
    ClientMessage forward = ClientMessage::of(45, target.uuid);
    forward.context = {1, 2, 3, 4, 5};
    forward.deviceAddress = 77;
    for (std::uint8_t b : {0x68, 0x69, 0x00, 0x09}) forward.payload.push_back(b);
    ASSERT_TRUE(sender.client.send(forward));
    // This uuid is one byte short of the bystander's, so it must not be forwarded to the
    // bystander.
    ClientMessage tooShort = ClientMessage::of(45, std::vector<std::uint8_t>(bystander.uuid.begin(), bystander.uuid.end() - 1));
    ASSERT_TRUE(sender.client.send(tooShort));

    auto got = target.client.receiveType(45);
    ASSERT_TRUE(got);
    // The forwarded payload keeps the uuid prefix along with the extra bytes.
    EXPECT_EQ(got->payload, forward.payload);
    EXPECT_EQ(got->context, forward.context);
    EXPECT_EQ(got->deviceAddress, 77u);
    // An echo round trip after both requests: anything forwarded would have come first.
    ASSERT_TRUE(sender.client.send(ClientMessage::of(2)));
    ASSERT_TRUE(sender.client.receiveType(17));
    ASSERT_TRUE(bystander.client.send(ClientMessage::of(2)));
    // The bystander's answer to its own request is its next message of type 17. A forwarded
    // message would have arrived before it.
    auto next = bystander.client.receiveType(17, std::chrono::seconds(10));
    ASSERT_TRUE(next);
    ASSERT_TRUE(sender.client.send(ClientMessage::of(2)));
    // receive() takes a message of any type here. A type other than 17 would mean something else
    // was sent to the sender before this answer.
    auto senderNext = sender.client.receive();
    ASSERT_TRUE(senderNext);
    EXPECT_EQ(senderNext->type, 17);
}

TEST(ManagementE2e, CustomEventsTouchOnlyNotifyingHookKeys) {
    TestServer server(Settings{{"onBind", "a"},
                               {"ONBIND", "b"},
                               {"onReset.1234.5678", "c"},
                               {"onClientConnect", "d"},
                               {"ClientAuthorization", "e"},
                               {"OnDeviceKick", "f"},
                               {"AllowedDevices", "g"},
                               {"onUnbind.12", "h"}});
    ASSERT_TRUE(server.started()) << server.log();
    Client client;
    ASSERT_TRUE(client.open(server));
    // "onbind=remove" is expected to remove both onBind and ONBIND. Empty values set keys,
    // protected keys are refused, and a command value is not set.
    const char* events[] = {"onbind=remove",        "onReset.1234.5678=",  "onClientConnect=REMOVE",
                            "onEnumeration.abcd=",  "ClientAuthorization=REMOVE", "OnDeviceKick=",
                            "AllowedDevices=REMOVE", "onUnbind.12=REMOVE", "onChangeNickname=touch x",
                            "no equals sign"};
    for (const char* event : events) ASSERT_TRUE(client.client.send(request(47, event)));
    ASSERT_TRUE(server.waitForLog("Removed custom event \"onClientConnect=REMOVE\"")) << server.log();
    ASSERT_TRUE(server.waitForCount("Please edit config.ini directly instead", 5)) << server.log();
    EXPECT_TRUE(server.waitForLog("Set custom event \"onEnumeration.abcd=\""));
    EXPECT_TRUE(server.waitForLog("Not setting custom event \"onChangeNickname=touch x\""));
    std::string config = configAfterStop(server);
    // find is case-sensitive, so each spelling of the removed key is checked on its own.
    EXPECT_EQ(config.find("onBind="), std::string::npos) << config;
    EXPECT_EQ(config.find("ONBIND="), std::string::npos) << config;
    EXPECT_EQ(config.find("onClientConnect="), std::string::npos) << config;
    // An emptied event keeps its key with an empty value rather than being removed.
    EXPECT_TRUE(hasLine(config, "onReset.1234.5678=")) << config;
    EXPECT_TRUE(hasLine(config, "onEnumeration.abcd=")) << config;
    for (const char* kept : {"ClientAuthorization=e", "OnDeviceKick=f", "AllowedDevices=g", "onUnbind.12=h"}) {
        EXPECT_TRUE(hasLine(config, kept)) << kept << "\n" << config;
    }
    EXPECT_EQ(config.find("onChangeNickname"), std::string::npos) << config;
}

// Sends a type-64 request and reads the type-65 reply. Even an empty list must come back with a
// non-empty payload and device address 0. On a send or receive failure it returns a bracketed
// marker, which never equals an expected list, so the caller's comparison reports the failure.
std::string reverseClients(ProtocolClient& client) {
    if (!client.send(ClientMessage::of(64))) return "<send failed>";
    auto reply = client.receiveType(65);
    if (!reply) return "<no reply>";
    EXPECT_EQ(reply->deviceAddress, 0u);
    EXPECT_FALSE(reply->payload.empty());
    return reply->payloadText(0, reply->payload.size());
}

TEST(ManagementE2e, ReverseClientEditsCompareWholeEntries) {
    TestServer server;
    ASSERT_TRUE(server.started()) << server.log();
    Client client;
    ASSERT_TRUE(client.open(server));
    EXPECT_EQ(reverseClients(client.client), "");
    struct Step {
        std::uint8_t type;
        const char* host;
        const char* list;
    };
    const Step steps[] = {{62, "10.0.0.5:9000", "10.0.0.5:7573"},
                          {62, "10.0.0.5", "10.0.0.5:7573"},
                          {62, "0.0.5", "10.0.0.5:7573,0.0.5:7573"},
                          {63, "0.0.5", "10.0.0.5:7573"},
                          {62, "b", "10.0.0.5:7573,b:7573"},
                          {63, "10.0.0.5:1", "b:7573"},
                          {62, "a,c", "b:7573"},
                          {62, "x${HOME}", "b:7573"},
                          {63, "b", ""}};
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.type == 62 ? "add " : "remove ") + step.host);
        ASSERT_TRUE(client.client.send(request(step.type, step.host)));
        EXPECT_EQ(reverseClients(client.client), step.list);
    }
}

TEST(ManagementE2e, ReverseClientHooksDecide) {
    // The add hook exits 1 for the client id "client", which lets the add through. The remove hook
    // exits 0, which keeps the entry. ReverseClientsPort replaces 7573 as the port appended.
    TestServer server(Settings{{"ReverseClientsPort", "9443"},
                               {"OnAddReverseClient", "[ $CLIENT_ID$ = client ] && exit 1; exit 0"},
                               {"OnRemoveReverseClient", "exit 0"}});
    ASSERT_TRUE(server.started()) << server.log();
    Client client;
    ASSERT_TRUE(client.open(server));
    ASSERT_TRUE(client.client.send(request(62, "host.example")));
    EXPECT_EQ(reverseClients(client.client), "host.example:9443");
    ASSERT_TRUE(client.client.send(request(63, "host.example")));
    EXPECT_EQ(reverseClients(client.client), "host.example:9443");
    EXPECT_TRUE(hasLine(configAfterStop(server), "ReverseClients=host.example:9443"));
}

TEST(ManagementE2e, IgnoredDevicesListAndIdleSecondsOfAnUnmanagedDevice) {
    // Without the setting the list holds the two default entries, and a configured value replaces
    // them.
    for (bool configured : {false, true}) {
        Settings settings;
        if (configured) settings.push_back({"IgnoredDevices", "1234/5678/SN1"});
        TestServer server(settings);
        ASSERT_TRUE(server.started()) << server.log();
        Client client;
        ASSERT_TRUE(client.open(server));
        ASSERT_TRUE(client.client.send(ClientMessage::of(78)));
        auto list = client.client.receiveType(79);
        ASSERT_TRUE(list);
        std::string expected = configured ? "1234/5678/SN1" : "424/ec00,424/7800";
        EXPECT_EQ(list->payload, text(expected));

        ClientMessage idle = ClientMessage::of(85);
        // No device sits at address 4242. The reply still echoes the address and context, and
        // carries four bytes that read as INT32_MIN when taken as signed.
        idle.deviceAddress = 4242;
        idle.context = {9, 8, 7, 6, 5};
        ASSERT_TRUE(client.client.send(idle));
        auto seconds = client.client.receiveType(86);
        ASSERT_TRUE(seconds);
        EXPECT_EQ(seconds->deviceAddress, 4242u);
        EXPECT_EQ(seconds->context, idle.context);
        ASSERT_EQ(seconds->payload.size(), 4u);
        EXPECT_EQ(static_cast<std::int32_t>(seconds->payloadU32(0)), INT32_MIN);
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kSanitizerSlowdown = 10;
#else
// TAVLINK_EMULATOR is a string literal. A one-byte literal gives a factor of 1 and any longer one
// gives 3, against 10 in sanitized builds. The factor scales the CPU-time limit below.
constexpr double kSanitizerSlowdown = sizeof(TAVLINK_EMULATOR) == 1 ? 1 : 3;
#endif

std::size_t listEntries(const std::string& list) {
    // The number of commas plus one, with an empty list counting 0. For example, "a:1,b:2" gives
    // 2.
    return list.empty() ? 0 : 1 + static_cast<std::size_t>(std::count(list.begin(), list.end(), ','));
}

TEST(ManagementE2e, TenThousandIgnoreRequestsCostLittleAndStopAtTheBound) {
    TestServer server;
    ASSERT_TRUE(server.started()) << server.log();
    Client client;
    ASSERT_TRUE(client.open(server));
    auto ignore = [&](std::uint16_t vendor) {
        // The vendor id is sent low byte first, followed by product 1, also low byte first. It
        // then shows in the list as "vendor/1" in hex.
        std::vector<std::uint8_t> ids = {static_cast<std::uint8_t>(vendor), static_cast<std::uint8_t>(vendor >> 8), 1, 0};
        return client.client.send(ClientMessage::of(61, ids));
    };
    const double before = cpuSeconds(server.process().pid());
    for (std::uint16_t vendor = 1; vendor <= 10000; ++vendor) ASSERT_TRUE(ignore(vendor));
    // The first vendors once more: nothing is added twice.
    for (std::uint16_t vendor = 1; vendor <= 300; ++vendor) ASSERT_TRUE(ignore(vendor));
    ASSERT_TRUE(client.client.send(ClientMessage::of(78)));
    // Up to 120 s for the list reply, because ten thousand and three hundred requests are queued
    // before it.
    auto list = client.client.receiveType(79, ProtocolClient::Ms(120000));
    ASSERT_TRUE(list) << server.log().substr(0, 4000);
    const double spent = cpuSeconds(server.process().pid()) - before;
    const std::string value = list->payloadText(0, list->payload.size());
    // The two defaults plus vendors 1 to 254 fill the 256 entries. Vendor 255, 0x00ff, is the
    // first refused, which matches the log line checked below.
    EXPECT_EQ(listEntries(value), 256u);
    EXPECT_EQ(value.find("424/ec00,424/7800,1/1,2/1,"), 0u) << value.substr(0, 100);
    // The three hundred repeated vendors added no second "1/1".
    EXPECT_EQ(value.find(",1/1,"), value.rfind(",1/1,"));
    EXPECT_LT(spent, 1.0 * kSanitizerSlowdown);
    EXPECT_TRUE(server.waitForLog("Not ignoring device 00ff:0001: IgnoredDevices already holds 256 entries"));
}

TEST(ManagementE2e, ReverseClientsAndCustomEventKeysStayBounded) {
    TestServer server(Settings{{"ReverseClientsRetryPeriod", "3600"}});
    ASSERT_TRUE(server.started()) << server.log();
    Client client;
    ASSERT_TRUE(client.open(server));
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(client.client.send(request(62, "192.0.2." + std::to_string(i))));
    for (int i = 0; i < 1000; ++i) {
        char key[32];
        // Writes the keys onReset.0000= to onReset.03e7=, a thousand in all, against the file's
        // bound of 512 entries.
        std::snprintf(key, sizeof(key), "onReset.%04x=", i);
        ASSERT_TRUE(client.client.send(request(47, key)));
    }
    const std::string list = reverseClients(client.client);
    EXPECT_EQ(listEntries(list), 256u);
    EXPECT_EQ(list.find("192.0.2.0:7573,192.0.2.1:7573,"), 0u) << list.substr(0, 100);
    // Removing makes room again.
    ASSERT_TRUE(client.client.send(request(63, "192.0.2.0")));
    ASSERT_TRUE(client.client.send(request(62, "late")));
    const std::string edited = reverseClients(client.client);
    EXPECT_EQ(listEntries(edited), 256u);
    // ",late:7573" is 10 characters long. Finding it at size minus 10 means the new entry was
    // appended last, into the slot freed by the removal.
    EXPECT_EQ(edited.rfind(",late:7573"), edited.size() - 10);
    EXPECT_TRUE(server.waitForLog("Not adding reverse client \"192.0.2.256:7573\" from connection 1: the list already holds 256 entries"));
    EXPECT_TRUE(server.waitForLog("=\": config.ini already holds 512 entries"));
    std::string config = configAfterStop(server);
    // Counting newlines bounds the lines in the written file by the same 512.
    EXPECT_LE(static_cast<std::size_t>(std::count(config.begin(), config.end(), '\n')), 512u);
}

TEST(ManagementE2e, RefusedRequestFloodsLeaveTheLogSmall) {
    TestServer server;
    ASSERT_TRUE(server.started()) << server.log();
    Client client;
    ASSERT_TRUE(client.open(server));
    const std::size_t before = server.log().size();
    // Twenty thousand rounds send forty thousand requests, and every one is refused.
    for (int i = 0; i < 20000; ++i) {
        ASSERT_TRUE(client.client.send(request(40, "x${HOME}" + std::to_string(i))));
        ASSERT_TRUE(client.client.send(request(47, "onBind=touch /tmp/x" + std::to_string(i))));
    }
    ASSERT_TRUE(client.client.send(ClientMessage::of(2)));
    // The echo answer comes only after all the refusals have been handled, so the log size
    // measured next is final.
    ASSERT_TRUE(client.client.receiveType(17, ProtocolClient::Ms(60000)));
    // 40,000 refusals of about 100 bytes each were 4 MB: now a few lines per window, the windows growing.
    EXPECT_LT(server.log().size() - before, 16384u) << server.log().substr(before, 8192);
    // Once the window ends, the next line brings the count.
    bool summarised = false;
    // Sends one more refusal at a time and waits 100 ms for the summary, for up to about 10 s in
    // all.
    for (int i = 0; i < 100 && !summarised; ++i) {
        ASSERT_TRUE(client.client.send(request(40, "x${HOME}")));
        summarised = server.waitForLog("\" repeated ", ProtocolClient::Ms(100));
    }
    EXPECT_TRUE(summarised) << server.log().substr(before, 8192);
}

TEST(ManagementE2e, EmptiedConnectHookStartsNothing) {
    TestServer server(Settings{{"onClientConnect", "exit 0"}, {"onClientDisconnect", "exit 0"}});
    ASSERT_TRUE(server.started()) << server.log();
    Client setter;
    ASSERT_TRUE(setter.open(server));
    // The setter's own connection ran the connect hook once, before the hook is emptied.
    ASSERT_TRUE(server.waitForLog("onClientConnect 'exit 0'")) << server.log();
    ASSERT_TRUE(setter.client.send(request(47, "onClientConnect=")));
    ASSERT_TRUE(server.waitForLog("Set custom event \"onClientConnect=\"")) << server.log();
    for (int i = 0; i < 3; ++i) {
        // Each later Client goes out of scope at the end of its iteration. The three disconnect
        // hooks expected below come from these connections.
        Client later;
        ASSERT_TRUE(later.open(server));
    }
    // Each later connection's disconnect hook ran after its connect hook would have.
    ASSERT_TRUE(server.waitForCount("onClientDisconnect 'exit 0'", 3)) << server.log();
    // Only the setter's connect hook appears in the log. None of the later connections started
    // one.
    EXPECT_EQ(server.countInLog("onClientConnect '"), 1u) << server.log();
    // The emptied hook must not start an empty command either.
    EXPECT_EQ(server.countInLog("starting \"\""), 0u) << server.log();
}

}  // namespace
}  // namespace tavlink::test
