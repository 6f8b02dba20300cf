#include "tests/support/socketpair_connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "net/connection_manager.h"
#include "net/tcp_transport.h"

namespace tavlink::test {

std::unique_ptr<ProtocolClient> connectOverSocketpair(std::uint32_t peerIpv4, std::uint16_t* id) {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    sockaddr_storage peer{};
    auto& in = reinterpret_cast<sockaddr_in&>(peer);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(peerIpv4);
    createConnection(std::make_unique<TcpTransport>(pair[0], TcpTransport::Kind::Accepted), peer);
    auto client = std::make_unique<ProtocolClient>();
    client->adopt(pair[1]);
    if (id) *id = connectionIds().back();
    return client;
}

}  // namespace tavlink::test
