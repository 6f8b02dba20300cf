/*
 * Builds a server connection for a test and returns the client end, either over a Unix socketpair
 * with a given IPv4 peer or over a real loopback TCP pair. Each path hands the server end to
 * createConnection as an accepted transport with a peer address, and takes the new connection's id
 * as the last one in connectionIds(). The client then says an empty hello before it is returned,
 * so the test starts from a connection that has already had its hello.
 */
#include "tests/support/socketpair_connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "net/connection/connection_list.h"
#include "net/connection/connection_lookup.h"
#include "net/connection/connection_creation.h"
#include "net/wire/handler_table.h"
#include "net/wire/message_types.h"
#include "net/transport/tcp_transport.h"

namespace tavlink::test {
namespace {

// The server removes a connection that says no hello within a few seconds:
// an empty one sets none of the client's fields. Its answer, where the table
// has a hello handler, is taken here.
void sayEmptyHello(ProtocolClient& client, std::uint16_t id) {
    EXPECT_TRUE(client.send(ClientMessage::of(kMsgHello)));
    if (handlerTable().handles(kMsgHello)) {
        EXPECT_TRUE(client.receiveType(kMsgServerInfo));
        return;
    }
    // Without a hello handler nothing answers, so the connection's helloSeen flag is polled every
    // millisecond, up to 10000 tries (about ten seconds).
    for (int i = 0; i < 10000; ++i) {
        bool seen = true;
        // seen starts true, so a connection that withConnection cannot find, where the lambda
        // never runs, ends the wait at once.
        withConnection(id, [&](Connection& connection) { seen = connection.helloSeen.load(); });
        if (seen) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "the hello of connection " << id << " did not arrive";
}

}  // namespace

std::unique_ptr<ProtocolClient> connectOverSocketpair(std::uint32_t peerIpv4, std::uint16_t* id) {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    sockaddr_storage peer{};
    // An AF_UNIX pair has no IP address, so the peer the server records is built by hand; peerIpv4
    // comes in host order, hence htonl.
    auto& in = reinterpret_cast<sockaddr_in&>(peer);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(peerIpv4);
    // pair[0] becomes the server end and pair[1] the client end.
    createConnection(std::make_unique<TcpTransport>(pair[0], TcpTransport::Kind::Accepted), peer);
    auto client = std::make_unique<ProtocolClient>();
    client->adopt(pair[1]);
    // Relies on the connection just created being the last id in connectionIds().
    const std::uint16_t created = connectionIds().back();
    if (id) *id = created;
    sayEmptyHello(*client, created);
    return client;
}

std::unique_ptr<ProtocolClient> connectOverLoopbackTcp(std::uint16_t* id) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    // Bound to port 0, the listener got an ephemeral port; getsockname reads it back into address,
    // which connect then uses.
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // With a backlog of 1 the connect completes before accept is called, so both ends are set up
    // on one thread.
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    sockaddr_storage peer{};
    length = sizeof(peer);
    const int accepted = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    EXPECT_GE(accepted, 0);
    ::close(listener);
    // As the TCP service does: the server end sends without delay.
    auto transport = std::make_unique<TcpTransport>(accepted, TcpTransport::Kind::Accepted);
    EXPECT_EQ(transport->setNoDelay(), 0);
    createConnection(std::move(transport), peer);
    auto end = std::make_unique<ProtocolClient>();
    end->adopt(client);
    const std::uint16_t created = connectionIds().back();
    if (id) *id = created;
    sayEmptyHello(*end, created);
    return end;
}

}  // namespace tavlink::test
