// Bound seconds in-process: bindings put straight into the binding list (the
// daemon binds nothing yet), the request over a socketpair connection.
#include "server/requests/bound_seconds_request.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "net/connection/connection_lookup.h"
#include "net/connection/connection_creation.h"
#include "net/connection/connection_removal.h"
#include "net/connection/connection_timer.h"
#include "net/transport/tcp_transport.h"
#include "runtime/config_store.h"
#include "server/binding_list.h"
#include "server/device_manager.h"
#include "server/requests/request_table.h"
#include "tests/support/protocol_client.h"
#include "tests/support/temp_dir.h"

namespace tavlink {
namespace {

using test::ClientMessage;
using test::ProtocolClient;

// Each test gets an empty config, the handler table, a running device manager and one accepted
// connection over a socketpair. client_ holds the other end of that connection.
class BoundSeconds : public ::testing::Test {
protected:
    void SetUp() override {
        test::writeFile(dir_.file("config.ini"), "");
        ASSERT_TRUE(configStore().loadConfig(dir_.file("config.ini").c_str(), false));
        fillHandlerTable();
        ASSERT_EQ(deviceManager().start(), 0);
        int pair[2];
        // pair[0] becomes the daemon's transport and pair[1] the client's end.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        sockaddr_storage peer{};
        // Only the family is set, so the peer is an IPv4 address of all zeros.
        reinterpret_cast<sockaddr_in&>(peer).sin_family = AF_INET;
        createConnection(std::make_unique<TcpTransport>(pair[0], TcpTransport::Kind::Accepted), peer);
        client_.adopt(pair[1]);
        // The connection just created is taken to be the last id listed, so no other connection
        // may be left over from an earlier test.
        connectionId_ = connectionIds().back();
    }
    void TearDown() override {
        // Removes both bindings the test adds, so a later test does not find them in the binding
        // list.
        for (std::uint16_t id : {1, 2}) removeBinding(id);
        disconnectAllClients("test end");
        deviceManager().stopDeviceManager();
        waitForConnectionWatchers();
    }

    // The answers to one request (the echo after it marks the end).
    std::vector<ClientMessage> ask(std::uint32_t address) {
        // The context words must come back unchanged in the reply.
        ClientMessage request = ClientMessage::of(81);
        request.context = {5, 4, 3, 2, 1};
        request.deviceAddress = address;
        EXPECT_TRUE(client_.send(request));
        // Requests on one connection are answered in order, so the reply of type 17 to this type 2
        // message proves every answer to the request has arrived. Messages of type 12 are not
        // counted as answers.
        EXPECT_TRUE(client_.send(ClientMessage::of(2)));
        std::vector<ClientMessage> answers;
        while (auto m = client_.receive()) {
            if (m->type == 17) return answers;
            if (m->type != 12) answers.push_back(*m);
        }
        // receive gave up before the echo reply came.
        ADD_FAILURE() << "no echo reply";
        return answers;
    }

    test::TempDir dir_;
    ProtocolClient client_;
    std::uint16_t connectionId_ = 0;
};

TEST_F(BoundSeconds, AnsweredOnlyForADeviceBoundAtAKnownTime) {
    std::int64_t now = monotonicSecondsNow();
    ASSERT_NE(now, kBoundSinceUnknown);
    // A bind time far enough back that the answer needs all eight bytes.
    std::int64_t longAgo = std::int64_t{5} << 32;
    addBinding({.id = 1, .connectionId = connectionId_, .deviceAddress = 131, .boundSince = now - longAgo});
    addBinding({.id = 2, .connectionId = connectionId_, .deviceAddress = 132});  // time not recorded

    std::vector<ClientMessage> answers = ask(131);
    ASSERT_EQ(answers.size(), 1u);
    const ClientMessage& reply = answers[0];
    EXPECT_EQ(reply.type, 82);
    EXPECT_EQ(reply.context, (std::array<std::uint32_t, 5>{5, 4, 3, 2, 1}));
    EXPECT_EQ(reply.deviceAddress, 131u);
    ASSERT_EQ(reply.payload.size(), 8u);
    // payloadU32(0) is the low word and payloadU32(4) the high word of one 64-bit count.
    std::int64_t seconds = static_cast<std::int64_t>(reply.payloadU32(0) | std::uint64_t{reply.payloadU32(4)} << 32);
    EXPECT_GE(seconds, longAgo);
    // The answer is now minus boundSince, so it is at least longAgo. The 600 seconds allow for
    // time passing during the test.
    EXPECT_LT(seconds, longAgo + 600);

    // A binding with no recorded time, like an address with no binding, gets no reply at all
    // rather than an error reply.
    EXPECT_TRUE(ask(132).empty());
    EXPECT_TRUE(ask(4242).empty());  // not bound
}

}  // namespace
}  // namespace tavlink
