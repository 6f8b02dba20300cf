// The connection layer in-process, over socketpairs: hello fields, id
// numbering, broadcasts, removal.
#include "net/connection/connection_list.h"
#include "net/connection/connection_lookup.h"
#include "net/connection/connection_sending.h"
#include "net/connection/connection_creation.h"
#include "net/connection/connection_removal.h"
#include "net/connection/connection_timer.h"
#include "net/connection/connection_owner.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "net/connection/id_counter.h"
#include "net/wire/message_types.h"
#include "net/transport/tcp_transport.h"
#include "runtime/client_id_map.h"
#include "runtime/config_store.h"
#include "runtime/server_state.h"
#include "server/device_manager.h"
#include "server/requests/hello.h"
#include "server/requests/request_table.h"
#include "runtime/thread.h"
#include "tests/support/log_capture.h"
#include "tests/support/protocol_client.h"
#include "tests/support/socketpair_connection.h"
#include "tests/support/temp_dir.h"

namespace tavlink {
namespace {

using test::ClientMessage;
using test::ProtocolClient;

// Reloads config and the client id map from a file the test writes. Tests call load again to
// change settings mid-test.
class ConnectionLayer : public ::testing::Test {
protected:
    void load(const std::string& config) {
        test::writeFile(dir_.file("config.ini"), config);
        ASSERT_TRUE(configStore().loadConfig(dir_.file("config.ini").c_str(), false));
        // The map is rebuilt after each config load, so a ClientIdMap line takes effect at once.
        loadClientIdMap();
    }
    void SetUp() override {
        load("");
        fillHandlerTable();
        ASSERT_EQ(deviceManager().start(), 0);
    }
    void TearDown() override {
        disconnectAllClients("test end");
        // A rename's worker may still answer after its connection is gone.
        EXPECT_EQ(waitForDetachedThreads(std::chrono::seconds(60)), 0u);
        deviceManager().stopDeviceManager();
        waitForConnectionWatchers();
        // Every test must leave no connection listed.
        EXPECT_EQ(connectionCount(), 0u);
    }

    // A connection whose client end the returned client holds.
    std::unique_ptr<ProtocolClient> connect(std::uint16_t* id = nullptr) {
        // The connection gets a fixed peer address. When id is given, it receives the new
        // connection's id.
        return test::connectOverSocketpair(0x0a010203, id);
    }

    test::TempDir dir_;
};

TEST_F(ConnectionLayer, ConnectionWhoseThreadCannotStartIsRemovedAgain) {
    // Each thread name makes the start fail with EAGAIN (11 on Linux). createConnection still
    // returns 0, but the connection must be unlisted and its socket closed.
    for (const char* failing : {"tx", "msgRx"}) {
        SCOPED_TRACE(failing);
        test::LogCapture log;
        failThreadStartsForTesting(failing, EAGAIN);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        sockaddr_storage peer{};
        auto& in = reinterpret_cast<sockaddr_in&>(peer);
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(0x0a010203);
        EXPECT_EQ(createConnection(std::make_unique<TcpTransport>(sv[0], TcpTransport::Kind::Accepted), peer), 0);
        // Reset straight away, so the connection that follows starts its threads normally.
        failThreadStartsForTesting("", 0);
        ProtocolClient client;
        client.adopt(sv[1]);
        EXPECT_EQ(connectionCount(), 0u) << "not left listed";
        EXPECT_TRUE(client.waitForClose());
        EXPECT_TRUE(log.contains("Error 11 starting the threads of connection")) << log.text();
        EXPECT_TRUE(log.contains("successfully removed (reason:thread start failed)")) << log.text();
    }
    // The next connection is served as ever.
    auto client = connect();
    ASSERT_TRUE(client->send(ClientMessage::of(kMsgEcho)));
    EXPECT_TRUE(client->receiveType(kMsgEchoReply));
}

TEST_F(ConnectionLayer, HelloStoresWhatItsLengthReaches) {
    struct Case {
        std::size_t length;
        const char* clientId;
        const char* host;
        ClientVersion version;
    };
    auto full = test::helloPayload("id-text", "host-text", {5, 5, 8});
    // A field is stored only when the payload reaches past it: 63 bytes store nothing, 64 store
    // the id, 130 add the host, and only 131 add the version.
    for (Case c : {Case{0, "", "", {}}, Case{63, "", "", {}}, Case{64, "id-text", "", {}},
                   Case{130, "id-text", "host-text", {}}, Case{131, "id-text", "host-text", {5, 5, 8}}}) {
        std::uint16_t id = 0;
        auto client = connect(&id);
        ASSERT_TRUE(client->send(ClientMessage::of(0, {full.begin(), full.begin() + c.length})));
        ASSERT_TRUE(client->receiveType(1)) << c.length;
        auto snapshot = connectionSnapshot(id);
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(snapshot->clientId, c.clientId) << c.length;
        EXPECT_EQ(snapshot->clientHost, c.host) << c.length;
        EXPECT_EQ(snapshot->clientVersion.major, c.version.major) << c.length;
        EXPECT_EQ(snapshot->clientVersion.patch, c.version.patch) << c.length;
    }
}

TEST_F(ConnectionLayer, HelloCutsLongIdsAndMapsThemIgnoringCase) {
    load("ClientIdMap=alice,bob\n");
    struct Case {
        std::string sent;
        std::string stored;
    };
    for (const Case& c : {Case{std::string(64, 'x'), std::string(63, 'x')}, Case{"ALICE", "bob"},
                          Case{"alice2", "alice2"}}) {
        std::uint16_t id = 0;
        auto client = connect(&id);
        auto payload = test::helloPayload("", "h", {5, 6, 0});
        // Overwrites the start of the id field with raw bytes; 64 bytes fill it with no
        // terminator.
        std::memcpy(payload.data(), c.sent.data(), c.sent.size());
        ASSERT_TRUE(client->send(ClientMessage::of(0, payload)));
        ASSERT_TRUE(client->receiveType(1));
        EXPECT_EQ(getConnectionClientId(id).value_or("?"), c.stored) << c.sent;
    }
}

// Version 5.5.8 and later receive the type 16 message, and every client receives the type 41
// broadcast after it. A client that gets 41 first therefore proves that 16 was withheld from it.
TEST_F(ConnectionLayer, BroadcastToNewClientsReachesOnlyVersionsFrom558) {
    struct Case {
        ClientVersion version;
        bool reached;
    };
    std::vector<Case> cases{{{5, 5, 8}, true}, {{5, 6, 0}, true},  {{6, 0, 0}, true},
                            {{5, 5, 7}, false}, {{4, 9, 9}, false}, {{0, 0, 0}, false}};
    std::vector<std::unique_ptr<ProtocolClient>> clients;
    for (const Case& c : cases) {
        std::uint16_t id = 0;
        clients.push_back(connect(&id));
        // The version is set directly instead of through a hello.
        withConnection(id, [&](Connection& connection) { connection.clientVersion = c.version; });
    }
    auto news = ProtocolMessage::create(16, 3);
    news->setReserved(77);
    broadcastToNewClients(*news);
    broadcastMessage(*ProtocolMessage::create(41, 0));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto first = clients[i]->receive();
        ASSERT_TRUE(first);
        if (cases[i].reached) {
            EXPECT_EQ(first->type, 16) << i;
            EXPECT_EQ(first->reserved, 77u) << i;
            first = clients[i]->receive();
            ASSERT_TRUE(first);
        }
        EXPECT_EQ(first->type, 41) << i;
    }
}

// Counter 65534 hands out 65535, then wraps past 0 to 1. From 0 again, 1 is in use, so 2 is given;
// once 1 is freed, it is given again.
TEST_F(ConnectionLayer, IdsWrapAndSkipValuesInUse) {
    setIdCounter(65534);
    std::uint16_t a = 0, b = 0, c = 0, d = 0;
    auto first = connect(&a);
    auto second = connect(&b);
    EXPECT_EQ(a, 65535);
    EXPECT_EQ(b, 1);
    setIdCounter(0);
    auto third = connect(&c);
    EXPECT_EQ(c, 2);  // 1 is still in use
    ASSERT_TRUE(disconnectClientSync(b, "test"));
    setIdCounter(0);
    auto fourth = connect(&d);
    EXPECT_EQ(d, 1);
}

// A rename's hook answers "insufficient permissions" after its handler
// returned; by then its connection is gone and a new one has its id.
TEST_F(ConnectionLayer, LateAnswerOfARemovedConnectionNeverReachesTheNextWithItsId) {
    const std::string started = dir_.file("started"), go = dir_.file("go"), done = dir_.file("done");
    // The hook blocks until the test creates "go", so the asking connection can be removed and its
    // id reused while the hook is still running. Its exit status 2 then produces the late answer.
    load("OnServerRename=touch " + started + "; while [ ! -e " + go + " ]; do sleep 0.02; done; touch " + done +
         "; exit 2\n");
    auto waitForFile = [](const std::string& path) {
        for (int i = 0; i < 1500 && !test::fileExists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return test::fileExists(path);
    };
    setIdCounter(65534);
    std::uint16_t first = 0, second = 0;
    auto asking = connect(&first);
    ASSERT_EQ(first, 65535);
    ASSERT_TRUE(asking->send(ClientMessage::of(kMsgRenameServer, std::vector<std::uint8_t>{'n', 'e', 'w', 0})));
    ASSERT_TRUE(waitForFile(started));
    ASSERT_TRUE(disconnectClientSync(first, "test"));
    setIdCounter(65534);
    auto next = connect(&second);
    ASSERT_EQ(second, 65535);
    test::writeFile(go, "");
    ASSERT_TRUE(waitForFile(done));
    // Within 2 s no user text may reach the connection that now has the old id.
    EXPECT_FALSE(next->receiveType(kMsgUserText, std::chrono::milliseconds(2000)));
    setIdCounter(0);
}

TEST_F(ConnectionLayer, ReplyNamedByItsConnectionIsDroppedOnceAnotherHasTheId) {
    setIdCounter(65534);
    std::uint16_t first = 0, second = 0;
    auto gone = connect(&first);
    // A ConnectionRef carries a serial along with the id, and that serial tells the old connection
    // apart from a new one with the same id.
    std::optional<ConnectionRef> asker = connectionRef(first);
    ASSERT_TRUE(asker);
    sendToConnection(*asker, ProtocolMessage::create(kMsgUserText, 2));
    ASSERT_TRUE(gone->receiveType(kMsgUserText));
    ASSERT_TRUE(disconnectClientSync(first, "test"));
    EXPECT_FALSE(connectionListed(*asker));
    setIdCounter(65534);
    auto next = connect(&second);
    ASSERT_EQ(second, first);
    EXPECT_FALSE(connectionListed(*asker));
    EXPECT_FALSE(connectionSnapshot(*asker));
    // Sent through the stale ref, so it must be dropped rather than delivered to the connection
    // now holding the id.
    sendToConnection(*asker, ProtocolMessage::create(kMsgUserText, 2));
    // Requests on one connection are answered in order: the echo reply comes after anything queued before it.
    ASSERT_TRUE(next->send(ClientMessage::of(kMsgEcho)));
    while (auto message = next->receive()) {
        ASSERT_NE(message->type, kMsgUserText);
        if (message->type == kMsgEchoReply) break;
    }
    ASSERT_TRUE(connectionRef(second));
    EXPECT_NE(connectionRef(second)->serial, asker->serial);
    setIdCounter(0);
}

TEST_F(ConnectionLayer, RemovalEndsTheStreamAndDropsWhatWasQueued) {
    std::uint16_t id = 0;
    auto client = connect(&id);
    // 1000 queued messages must not keep the removal from completing or the stream from closing.
    for (int i = 0; i < 1000; ++i) sendToConnection(id, ProtocolMessage::create(16, 539));
    ASSERT_TRUE(disconnectClientSync(id, "test"));
    EXPECT_FALSE(connectionSnapshot(id));
    EXPECT_TRUE(client->waitForClose());
    // Sending to a removed connection only frees the message.
    sendToConnection(id, ProtocolMessage::create(16, 539));
    // Returns true for an id that is no longer listed.
    EXPECT_TRUE(disconnectClientSync(id, "again"));  // no such connection: nothing happens
}

// Once stopped, the disconnect job is refused (false) and the connection stays listed. The manager
// is restarted so TearDown can stop it again.
TEST_F(ConnectionLayer, NoJobIsTakenOnceTheDeviceManagerStops) {
    std::uint16_t id = 0;
    auto client = connect(&id);
    deviceManager().stopDeviceManager();
    EXPECT_FALSE(disconnectClientSync(id, "late"));
    EXPECT_TRUE(connectionSnapshot(id));
    ASSERT_EQ(deviceManager().start(), 0);
}

TEST_F(ConnectionLayer, PingSettingsAreClamped) {
    struct Case {
        const char* value;
        int interval;
    };
    // PingInterval is clamped to 1–3600 and the ping timeout to 1–86400, so 1000000 gives 3600 and
    // 2^30 gives 86400.
    for (Case c : {Case{"0", 1}, Case{"-3", 1}, Case{"4", 4}, Case{"1000000", 3600}}) {
        load(std::string("PingInterval=") + c.value + "\n");
        EXPECT_EQ(pingIntervalSetting(), c.interval) << c.value;
    }
    EXPECT_EQ(clampPingTimeout(0), 1);
    EXPECT_EQ(clampPingTimeout(9), 9);
    EXPECT_EQ(clampPingTimeout(1 << 30), 86400);
}

class ServerInfoFields : public ConnectionLayer {};

TEST_F(ServerInfoFields, ServerNameMarkers) {
    struct Case {
        std::string config;
        std::string name;
    };
    // Text put in for $SERIAL$.
    serverState().hardwareId = "nb0011";
    // $HOSTNAME$ takes the Hostname setting. With both markers in one name, only $HOSTNAME$ is
    // replaced. No setting gives the default name, and a 200-character name is cut to 127.
    for (const Case& c : {Case{"ServerName=$HOSTNAME$-usb\nHostname=box\n", "box-usb"},
                          Case{"ServerName=Hub $SERIAL$\n", "Hub nb0011"},
                          Case{"ServerName=$SERIAL$ $HOSTNAME$\nHostname=box\n", "$SERIAL$ box"},
                          Case{"", "Nimbrel"},
                          Case{"ServerName=" + std::string(200, 'n') + "\n", std::string(127, 'n')}}) {
        load(c.config);
        EXPECT_EQ(serverNameText(), c.name) << c.config;
    }
}

TEST_F(ServerInfoFields, FarlinkFields) {
    struct Case {
        const char* config;
        std::uint8_t available, on;
        std::uint8_t idLast, pinLast;
    };
    for (Case c : {Case{"Farlink=1\nFarlinkId=12drXXUifSrRnXLGbXg8E\nFarlinkPin=2VfUX\n", 1, 1, 15, 4},
                   Case{"DisableFarlink=1\nFarlink=1\nFarlinkId=12drXXUifSrRnXLGbXg8E\n", 0, 0, 0, 0},
                   Case{"FarlinkId=12drXXUifSrRnXLGbXg80\nFarlinkPin=111\n", 1, 0, 0, 0},
                   Case{"Farlink=yes\nFarlinkPin=zzzzzzzz\n", 1, 0, 0, 0}}) {
        load(c.config);
        // Builds the server info for id 999 from an empty request and reads single payload bytes.
        // Only the first case gives nonzero values at 701, 717 and 721. DisableFarlink=1 zeroes
        // byte 700 as well, even with Farlink=1. An id or pin without Farlink=1, and Farlink=yes,
        // leave byte 701 at 0.
        auto info = buildServerInfo(999, *ProtocolMessage::create(0, 0));
        const std::uint8_t* p = info->payload();
        EXPECT_EQ(p[700], c.available) << c.config;
        EXPECT_EQ(p[701], c.on) << c.config;
        EXPECT_EQ(p[717], c.idLast) << c.config;
        EXPECT_EQ(p[721], c.pinLast) << c.config;
    }
}

}  // namespace
}  // namespace tavlink
