// TLS links created while every slot is taken and a newcomer keeps asking for
// room: the question reads each link's holder from the moment it is set, on
// the newcomer's thread, so the record it reads must be complete by then. A
// link displaced meanwhile is closed and gives its slot back like any other.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "net/admission/connection_limits.h"
#include "net/connection/connection_creation.h"
#include "net/connection/connection_lookup.h"
#include "net/connection/connection_removal.h"
#include "net/connection/connection_timer.h"
#include "net/transport/tls_server_config.h"
#include "net/transport/tls_transport.h"
#include "tests/support/build_speed.h"
#include "tests/support/protocol_client.h"
#include "tests/support/socket_address.h"
#include "tests/support/test_certificates.h"
#include "tests/support/tls_client.h"

namespace tavlink {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kCreatedLinks = 6;

// A loopback listener of the test's own: the links take slots of a small
// ConnectionLimits, not the process-wide ones a service would ask.
struct CreationListener {
    CreationListener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage address = test::socketAddress("127.0.0.1").value();
        socklen_t length = test::socketAddressLength(address);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(fd, static_cast<int>(kCreatedLinks)) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port = ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
    }
    ~CreationListener() {
        if (fd >= 0) ::close(fd);
    }
    int fd = -1;
    std::uint16_t port = 0;
};

bool waitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

TEST(SlotHolderCreation, TlsLinksCreatedWhileANewcomerAsksForRoom) {
    if (test::kEmulated) GTEST_SKIP() << "TLS handshakes under emulation take longer than the hello deadline allows";
    test::TestCertificates certificates;
    ASSERT_TRUE(certificates.ok());
    std::shared_ptr<TlsServerConfig> config = buildTlsServerConfig(TlsFiles{certificates.serverPem(), {}, {}});
    ASSERT_TRUE(config);
    CreationListener listener;
    ASSERT_NE(listener.port, 0);

    // Every slot is taken before the links are: the newcomer asks the whole time.
    ConnectionLimits limits(kCreatedLinks, kCreatedLinks);
    const sockaddr_storage loopback = test::socketAddress("127.0.0.1").value();
    std::vector<ConnectionSlot> slots;
    for (std::size_t i = 0; i < kCreatedLinks; ++i) {
        slots.push_back(limits.reserve(loopback, ConnectionOrigin::Accepted).value());
    }

    std::atomic<bool> asking{true};
    std::atomic<int> asked{0};
    std::vector<ConnectionSlot> admitted;  // read once the newcomer is done
    std::thread newcomer([&] {
        const sockaddr_storage elsewhere = test::socketAddress("10.0.0.9").value();
        while (asking.load()) {
            auto slot = limits.reserve(elsewhere, ConnectionOrigin::Accepted);
            if (slot) admitted.push_back(std::move(*slot));
            asked.fetch_add(1);
            std::this_thread::yield();
        }
    });

    // Each client has the first bytes of its hello on the way before its
    // link becomes a connection; all are created at once.
    const auto helloFrame = test::encodeFrame(test::ClientMessage::of(0, test::helloPayload("c", "h", {5, 6, 0})),
                                              test::Compression::Never);
    std::vector<std::unique_ptr<test::TlsClient>> clients(kCreatedLinks);
    std::atomic<std::size_t> ready{0};
    std::atomic<int> created{0};
    std::vector<std::thread> links;
    for (std::size_t i = 0; i < kCreatedLinks; ++i) {
        clients[i] = std::make_unique<test::TlsClient>();
        links.emplace_back([&, i] {
            std::thread client([&] {
                if (clients[i]->connect(listener.port)) clients[i]->writeAll(helloFrame.data(), 4);
            });
            sockaddr_storage peer{};
            socklen_t length = sizeof(peer);
            const int fd = ::accept4(listener.fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
            std::unique_ptr<Transport> link;
            if (fd >= 0) link = std::make_unique<TlsTransport>(config, fd, TlsTransport::Kind::Accepted);
            const bool prepared = link && prepareLink(*link);
            client.join();
            ready.fetch_add(1);
            while (ready.load() < kCreatedLinks) std::this_thread::yield();
            if (prepared) created.fetch_add(createConnection(std::move(link), peer, std::move(slots[i])));
        });
    }
    for (std::thread& link : links) link.join();
    const int askedBefore = asked.load();
    ASSERT_TRUE(waitUntil([&] { return asked.load() > askedBefore + 100; }));
    asking = false;
    newcomer.join();

    EXPECT_EQ(created.load(), static_cast<int>(kCreatedLinks));
    // Each newcomer let in took the place of a link that is gone with its
    // slot (one that sent no hello in time may have gone too), and only
    // while that narrowed the gap between the two sources.
    EXPECT_TRUE(waitUntil([&] {
        return limits.closing() == 0 && limits.total() == connectionCount() + admitted.size();
    })) << connectionCount() << " connections, " << admitted.size() << " newcomers, " << limits.total() << " slots";
    EXPECT_LE(admitted.size(), kCreatedLinks / 2);
    EXPECT_LE(connectionCount() + admitted.size(), kCreatedLinks);

    for (auto& client : clients) client->close();
    admitted.clear();
    EXPECT_TRUE(waitUntil([&] { return connectionCount() == 0 && limits.total() == 0; }))
        << connectionCount() << " connections, " << limits.total() << " slots";
    disconnectAllClients("test end");
    waitForConnectionWatchers();
}

}  // namespace
}  // namespace tavlink
