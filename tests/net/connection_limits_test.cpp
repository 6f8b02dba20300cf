// Connection slots per source address and in all, and the throttle that
// keeps a refused peer from filling the log.
#include "net/connection_limits.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/log_throttle.h"
#include "tests/support/socket_address.h"

namespace tavlink {
namespace {

sockaddr_storage peerAddress(const std::string& text) { return test::socketAddress(text).value(); }

sockaddr_storage mapped(const std::string& ipv4Text) { return peerAddress("::ffff:" + ipv4Text); }

TEST(ConnectionLimits, PerAddressAndTotalLimitsAndSlotsComeBack) {
    ConnectionLimits limits(2, 4);
    std::vector<ConnectionSlot> held;
    auto take = [&](const sockaddr_storage& peer, ConnectionOrigin origin = ConnectionOrigin::Accepted) {
        auto slot = limits.reserve(peer, origin);
        if (slot) held.push_back(std::move(*slot));
        return slot.has_value();
    };
    struct Step {
        sockaddr_storage peer;
        ConnectionOrigin origin;
        bool admitted;
    };
    const Step steps[] = {
        {peerAddress("10.0.0.1"), ConnectionOrigin::Accepted, true},
        {mapped("10.0.0.1"), ConnectionOrigin::Accepted, true},        // the same address on a dual-stack listener
        {peerAddress("10.0.0.1"), ConnectionOrigin::Accepted, false},  // third from one address
        {peerAddress("10.0.0.1"), ConnectionOrigin::Outgoing, true},   // outgoing counts only in all
        {peerAddress("10.0.0.2"), ConnectionOrigin::Accepted, true},
        {peerAddress("10.0.0.3"), ConnectionOrigin::Accepted, false},  // fifth in all
        {peerAddress("10.0.0.3"), ConnectionOrigin::Outgoing, false},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        EXPECT_EQ(take(steps[i].peer, steps[i].origin), steps[i].admitted) << "step " << i;
    }
    EXPECT_EQ(limits.total(), 4u);
    EXPECT_EQ(limits.fromAddress("10.0.0.1"), 2u);

    held.erase(held.begin());  // one of 10.0.0.1's
    EXPECT_EQ(limits.total(), 3u);
    EXPECT_EQ(limits.fromAddress("10.0.0.1"), 1u);
    EXPECT_TRUE(take(peerAddress("10.0.0.1")));
    EXPECT_FALSE(take(peerAddress("10.0.0.3")));

    // A slot counts against its address until it is given back, whatever its
    // peer does meanwhile.
    held.front().helloReceived();
    EXPECT_EQ(limits.fromAddress("10.0.0.1"), 2u);
    EXPECT_FALSE(take(peerAddress("10.0.0.1")));
    held.erase(held.begin());
    EXPECT_EQ(limits.fromAddress("10.0.0.1"), 1u);
    EXPECT_TRUE(take(peerAddress("10.0.0.1")));

    ConnectionSlot moved = std::move(held.back());
    held.pop_back();
    EXPECT_EQ(limits.total(), 4u);  // a moved slot is still held once
    { ConnectionSlot gone = std::move(moved); }
    EXPECT_EQ(limits.total(), 3u);
    held.clear();
    EXPECT_EQ(limits.total(), 0u);
    EXPECT_EQ(limits.fromAddress("10.0.0.1"), 0u);
}

TEST(ConnectionLimits, AnIpv6SourceIsItsSlash64) {
    EXPECT_EQ(connectionSourceKey(peerAddress("2001:db8:1:2:aaaa::1")), "2001:db8:1:2::/64");
    EXPECT_EQ(connectionSourceKey(peerAddress("2001:db8:1:2:ffff:1:2:3")), "2001:db8:1:2::/64");
    EXPECT_EQ(connectionSourceKey(mapped("10.0.0.1")), "10.0.0.1");
    ConnectionLimits limits(2, 8);
    std::vector<ConnectionSlot> held;
    for (const char* address : {"2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:2::3", "2001:db8:1:3::1"}) {
        if (auto slot = limits.reserve(peerAddress(address), ConnectionOrigin::Accepted)) {
            held.push_back(std::move(*slot));
        }
    }
    EXPECT_EQ(held.size(), 3u);  // the third of one /64 is refused, another /64 is not
    EXPECT_EQ(limits.fromAddress("2001:db8:1:2::/64"), 2u);
    EXPECT_EQ(limits.fromAddress("2001:db8:1:3::/64"), 1u);
}

// A full pool before hello closes the oldest connection of the source that
// holds most there (its own when the newcomer's source is at its bound), so
// the newcomer is taken.
TEST(ConnectionLimits, AFullPoolBeforeHelloMakesRoomForTheNewcomer) {
    ConnectionLimits limits(4, 16, 2, 3);
    struct Held {
        const char* name;
        ConnectionSlot slot;
        std::shared_ptr<bool> closed;
    };
    std::vector<Held> held;
    auto take = [&](const char* name, const char* address, ConnectionOrigin origin = ConnectionOrigin::Accepted) {
        auto slot = limits.reserve(peerAddress(address), origin);
        if (!slot) return false;
        auto closed = std::make_shared<bool>(false);
        slot->setCloser([closed] { *closed = true; });
        held.push_back({name, std::move(*slot), closed});
        return true;
    };
    auto closed = [&] {
        std::string names;
        for (const Held& h : held) names += *h.closed ? h.name : "";
        return names;
    };
    ASSERT_TRUE(take("a", "10.0.0.1"));
    ASSERT_TRUE(take("b", "10.0.0.1"));
    ASSERT_TRUE(take("c", "10.0.0.1"));  // its own source at the bound: its oldest goes
    EXPECT_EQ(closed(), "a");
    ASSERT_TRUE(take("d", "10.0.0.2"));
    ASSERT_TRUE(take("e", "10.0.0.3"));  // full in all: 10.0.0.1 holds most
    EXPECT_EQ(closed(), "ab");
    ASSERT_TRUE(take("f", "10.0.0.4"));  // all hold one: the oldest of them goes
    EXPECT_EQ(closed(), "abc");
    EXPECT_EQ(limits.beforeHello(), 3u);
    // A closed one counts until it is given back: its threads and link are still there.
    EXPECT_EQ(limits.total(), 6u);
    EXPECT_EQ(limits.closing(), 3u);
    EXPECT_EQ(limits.fromAddress("10.0.0.1"), 3u);

    // Once said hello, a connection is never closed for the pool.
    held[3].slot.helloReceived();  // d
    held[4].slot.helloReceived();  // e
    ASSERT_TRUE(take("g", "10.0.0.5"));
    ASSERT_TRUE(take("h", "10.0.0.6"));
    ASSERT_TRUE(take("i", "10.0.0.7"));
    EXPECT_EQ(closed(), "abcf");
    // A closed connection saying hello after all counts nothing more.
    held[5].slot.helloReceived();  // f
    EXPECT_EQ(limits.beforeHello(), 3u);

    // Connections the server made are never closed for it: with the pool full
    // of them, a newcomer is refused.
    held.clear();
    ASSERT_TRUE(take("o", "10.0.0.9", ConnectionOrigin::Outgoing));
    ASSERT_TRUE(take("p", "10.0.0.9", ConnectionOrigin::Outgoing));
    ASSERT_TRUE(take("q", "10.0.0.9", ConnectionOrigin::Outgoing));
    EXPECT_FALSE(take("r", "10.0.0.1"));
    EXPECT_EQ(closed(), "");

    // A closer set after its slot was chosen runs at once.
    held.clear();
    auto first = limits.reserve(peerAddress("10.0.0.1"), ConnectionOrigin::Accepted);
    ASSERT_TRUE(take("s", "10.0.0.1"));
    ASSERT_TRUE(take("t", "10.0.0.1"));
    bool late = false;
    first->setCloser([&] { late = true; });
    EXPECT_TRUE(late);
    first.reset();
    held.clear();
    EXPECT_EQ(limits.beforeHello(), 0u);
    EXPECT_EQ(limits.total(), 0u);
}

TEST(LogThrottle, OncePerPeriodWithTheCountAndBoundedKeys) {
    const auto from = [](const char* address) { return LogSource::address(address); };
    LogThrottle hourly(LogThrottle::oncePer(std::chrono::hours(1), 2));
    EXPECT_EQ(hourly.occurred(from("a")), 1u);
    EXPECT_EQ(hourly.occurred(from("a")), 0u);
    EXPECT_EQ(hourly.occurred(from("b")), 1u);
    // Past the key bound, new keys share one entry instead of growing the table.
    EXPECT_EQ(hourly.occurred(from("c")), 1u);
    EXPECT_EQ(hourly.occurred(from("d")), 0u);

    LogThrottle always(LogThrottle::oncePer(std::chrono::seconds(0), 2));
    EXPECT_EQ(always.occurred(from("a")), 1u);
    EXPECT_EQ(always.occurred(from("a")), 1u);
}

}  // namespace
}  // namespace tavlink
