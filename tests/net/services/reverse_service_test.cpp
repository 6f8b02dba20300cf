// The reverse connectors: list parsing, and the daemon connecting out to
// listeners on loopback (plain TCP, and TLS to a Python client-role peer).
#include "net/services/reverse_service.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/limits.h"
#include "runtime/unique_fd.h"
#include "tests/support/protocol_client.h"
#include "tests/support/test_certificates.h"
#include "tests/support/test_server.h"

namespace tavlink {
namespace {

using namespace std::chrono_literals;
using test::ProtocolClient;
using test::Settings;
using test::TestServer;

TEST(ReverseClientList, SplitsEntriesAtTheLastColon) {
    struct Case {
        const char* list;
        std::vector<std::pair<std::string, std::string>> entries;
    };
    const std::string longHost(256, 'h');
    const Case cases[] = {
        {"host.example:8000", {{"host.example", "8000"}}},
        {"host.example", {{"host.example", "7573"}}},
        {"a:1,,b", {{"a", "1"}, {"b", "7573"}}},
        {",a,", {{"a", "7573"}}},
        {"::1:9000", {{"::1", "9000"}}},
        {" a :2", {{" a ", "2"}}},
        {"a:", {{"a", ""}}},
        {"", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& entry : parseReverseClients(c.list, 7573)) got.emplace_back(entry.host, entry.port);
        EXPECT_EQ(got, c.entries) << c.list;
    }
    // Past the limits an entry is left out, never cut into something else.
    auto entries = parseReverseClients(longHost + ":1,ok:2,h:" + std::string(32, '9'), 7573);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].host, "ok");
}

// A loopback listener on a port of the system's choice, or the one given.
struct Listener {
    explicit Listener(int backlog = 8, std::uint16_t at = 0) {
        fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(at);
        int on = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return;
        ::listen(fd.get(), backlog);
        socklen_t length = sizeof(address);
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    // The next connection made to it, or none within the time.
    UniqueFd accept(std::chrono::milliseconds timeout) const {
        pollfd entry{fd.get(), POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(timeout.count())) != 1) return UniqueFd();
        return UniqueFd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
    std::string entry() const { return "127.0.0.1:" + std::to_string(port); }

    UniqueFd fd;
    std::uint16_t port = 0;
};

// A port nobody listens on yet (free a moment ago).
std::uint16_t unusedPort() { return Listener().port; }

Settings reverseSettings(const std::string& list) {
    return {{"ReverseClients", list}, {"ReverseClientsRetryPeriod", "1"}, {"UseAVAHI", "0"}};
}

TEST(ReverseE2e, ConnectsOnceAndReachesLateListeners) {
    Listener early;
    const std::uint16_t latePort = unusedPort();
    TestServer server(reverseSettings(early.entry() + ",127.0.0.1:" + std::to_string(latePort)));
    ASSERT_TRUE(server.started()) << server.log();

    UniqueFd link = early.accept(30s);
    ASSERT_TRUE(link) << server.log();
    ProtocolClient client;
    client.adopt(link.release());
    EXPECT_TRUE(client.hello()) << server.log();
    EXPECT_TRUE(server.waitForLog("connected as connection 1 (Reverse TCP)")) << server.log();
    // Passes follow every second; none opens a second link while this one lives.
    EXPECT_FALSE(early.accept(3500ms)) << server.log();

    // Listen on the late port now that the server has failed on it for a while.
    UniqueFd lateFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(latePort);
    int on = 1;
    ::setsockopt(lateFd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    ASSERT_EQ(::bind(lateFd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(lateFd.get(), 4), 0);
    pollfd entry{lateFd.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&entry, 1, 30000), 1) << server.log();
    EXPECT_EQ(server.stop().status, 0);
}

// Before, a reverse link asked for its slot only once connected, and a server
// holding every inbound slot refused it: the client saw its link closed at once.
TEST(ReverseE2e, AReverseLinkFindsRoomWhileEveryInboundSlotIsHeld) {
    const std::uint16_t latePort = unusedPort();
    TestServer server(reverseSettings("127.0.0.1:" + std::to_string(latePort)));
    ASSERT_TRUE(server.started()) << server.log();
    std::vector<std::unique_ptr<ProtocolClient>> inbound;
    for (std::size_t i = 0; i < kMaxConnections; ++i) {
        auto client = std::make_unique<ProtocolClient>();
        const std::string source = "127.0.0." + std::to_string(2 + i / kMaxConnectionsPerAddress);
        ASSERT_TRUE(client->connect(server.port(), "127.0.0.1", source) && client->hello()) << i << "\n"
                                                                                           << server.log();
        inbound.push_back(std::move(client));
    }
    Listener late(8, latePort);
    ASSERT_NE(late.port, 0);
    UniqueFd link = late.accept(30s);
    ASSERT_TRUE(link) << server.log();
    ProtocolClient client;
    client.adopt(link.release());
    EXPECT_TRUE(client.hello()) << server.log();
    EXPECT_EQ(server.log().find("to make room"), std::string::npos) << server.log();
    inbound.clear();
    EXPECT_EQ(server.stop().status, 0);
}

TEST(ReverseE2e, HungEntryIsLeftAfterFourSeconds) {
    // A listener whose queue is full drops further SYNs: connecting to it hangs.
    Listener hung(0);
    std::vector<UniqueFd> fillers;
    for (int i = 0; i < 3; ++i) {
        UniqueFd filler(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(hung.port);
        ::connect(filler.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
        fillers.push_back(std::move(filler));
    }
    std::this_thread::sleep_for(200ms);  // let the fillers' handshakes settle into the queue
    Listener good;
    TestServer server(reverseSettings(hung.entry() + "," + good.entry()));
    ASSERT_TRUE(server.started()) << server.log();
    const auto start = std::chrono::steady_clock::now();
    UniqueFd link = good.accept(30s);
    ASSERT_TRUE(link) << server.log();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(server.stop().status, 0);
}

// Listens, takes the server's link, speaks TLS as the client and says hello.
const char* const kClientRoleScript = R"(
import socket, ssl, struct, sys
cert = sys.argv[1] if len(sys.argv) > 1 else None
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
print(listener.getsockname()[1], flush=True)
link, _ = listener.accept()
context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
if cert:
    context.load_cert_chain(cert, sys.argv[2])
tls = context.wrap_socket(link)
hello = b"py".ljust(64, b"\0") + b"pyhost".ljust(64, b"\0") + bytes([5, 6, 0])
header = bytes([0]) + bytes(28) + struct.pack("<I", len(hello))
tls.sendall(struct.pack("<II", 0, 33 + len(hello)) + header + hello)
def read(n):
    data = b""
    while len(data) < n:
        more = tls.recv(n - len(data))
        if not more:
            sys.exit(2)
        data += more
    return data
while True:
    compressed, plain = struct.unpack("<II", read(8))
    body = read(compressed or plain)
    if not compressed and body[0] == 1:
        # and whether this link may use remote administration
        print("server info", body[33 + 187], flush=True)
        break
)";

// Client-role TLS peers, each a python process that prints its port and,
// once the server info came, "server info" and its remote-administration byte.
class ClientRolePeers {
public:
    struct Peer {
        FILE* pipe = nullptr;
        std::string port;
    };
    ClientRolePeers() { test::writeFile(dir_.file("peer.py"), kClientRoleScript); }
    // args: a certificate and key file to present, or nothing.
    Peer start(const std::string& args) {
        Peer peer;
        peer.pipe = ::popen(("timeout 60 python3 " + dir_.file("peer.py") + " " + args).c_str(), "r");
        char line[64] = {};
        if (peer.pipe && std::fgets(line, sizeof(line), peer.pipe)) peer.port = std::string(line, std::strcspn(line, "\n"));
        return peer;
    }

private:
    test::TempDir dir_;
};

TEST(ReverseE2e, TlsToAClientRoleListener) {
    test::TestCertificates certificates;
    ASSERT_TRUE(certificates.ok());
    ClientRolePeers peers;
    using Peer = ClientRolePeers::Peer;
    Peer plain = peers.start("");
    Peer withCertificate = peers.start(certificates.cert("client") + " " + certificates.key("client"));
    ASSERT_FALSE(plain.port.empty());
    ASSERT_FALSE(withCertificate.port.empty());
    TestServer server({{"SSLCert", certificates.serverPem()},
                       {"SSLCAFile", certificates.caCert()},
                       {"RemoteAdmin", "1"},
                       {"RemoteAdminPassword", "reverse"},
                       {"RemoteAdminCertificates", certificates.fingerprint("client")},
                       {"SSLReverseClients", "127.0.0.1:" + plain.port + ",127.0.0.1:" + withCertificate.port},
                       {"ReverseClientsRetryPeriod", "1"},
                       {"CompressionLimit", "2147483647"},
                       {"UseAVAHI", "0"}});
    ASSERT_TRUE(server.started()) << server.log();
    for (Peer* peer : {&plain, &withCertificate}) {
        char line[64] = {};
        EXPECT_TRUE(std::fgets(line, sizeof(line), peer->pipe)) << server.log();
        // Remote administration only for the peer whose listed certificate verified.
        EXPECT_STREQ(line, peer == &plain ? "server info 0\n" : "server info 1\n") << server.log();
        ::pclose(peer->pipe);
    }
    EXPECT_TRUE(server.waitForLog("(Reverse TCP SSL with no Client Certificate)")) << server.log();
    EXPECT_TRUE(server.waitForLog("(Reverse TCP SSL with Client Certificate:")) << server.log();
    EXPECT_EQ(server.stop().status, 0);
}

// The TLS kind's handshakes run beside the pass: a client that takes the
// link and never speaks does not hold up the entries after it.
TEST(ReverseE2e, SilentTlsEntryDoesNotHoldThePass) {
    test::TestCertificates certificates;
    ASSERT_TRUE(certificates.ok());
    Listener silent;
    ClientRolePeers peers;
    ClientRolePeers::Peer honest = peers.start("");
    ASSERT_FALSE(honest.port.empty());
    TestServer server({{"SSLCert", certificates.serverPem()},
                       {"SSLReverseClients", silent.entry() + ",127.0.0.1:" + honest.port},
                       {"ReverseClientsRetryPeriod", "1"},
                       {"CompressionLimit", "2147483647"},
                       {"UseAVAHI", "0"}});
    ASSERT_TRUE(server.started()) << server.log();
    UniqueFd held = silent.accept(30s);
    ASSERT_TRUE(held) << server.log();
    const auto start = std::chrono::steady_clock::now();
    char line[64] = {};
    EXPECT_TRUE(std::fgets(line, sizeof(line), honest.pipe)) << server.log();
    EXPECT_STREQ(line, "server info 0\n") << server.log();
    // The silent one's handshake alone may take its whole 10-second deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << server.log();
    ::pclose(honest.pipe);
    EXPECT_EQ(server.stop().status, 0);
}

}  // namespace
}  // namespace tavlink
