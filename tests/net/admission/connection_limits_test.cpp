// Connection slots per source address and in all, and the throttle that
// keeps a refused peer from filling the log.
#include "net/admission/connection_limits.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "runtime/log_throttle.h"
#include "tests/support/socket_address.h"

namespace tavlink {
namespace {

sockaddr_storage peerAddress(const std::string& text) { return test::socketAddress(text).value(); }

sockaddr_storage mapped(const std::string& ipv4Text) { return peerAddress("::ffff:" + ipv4Text); }

void spin(int rounds) {
    std::atomic<int> count{0};
    while (count.fetch_add(1, std::memory_order_relaxed) < rounds) {
    }
}

// A newcomer from the address reserves a slot on a thread of its own while
// the first slot's hello lands `helloAfter` spins after the newcomer is let
// go; the newcomer's slot.
std::optional<ConnectionSlot> reserveRacingHello(ConnectionLimits& limits, const sockaddr_storage& address,
                                                 ConnectionSlot& first, int helloAfter) {
    std::atomic<bool> ready{false}, go{false};
    std::optional<ConnectionSlot> second;
    std::thread newcomer([&] {
        ready = true;
        while (!go) {
        }
        second = limits.reserve(address, ConnectionOrigin::Accepted);
    });
    while (!ready) {
    }
    go = true;
    spin(helloAfter);
    first.helloReceived();
    newcomer.join();
    return second;
}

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
        {peerAddress("10.0.0.1"), ConnectionOrigin::Outgoing, true},   // the server's own have room of their own
        {peerAddress("10.0.0.2"), ConnectionOrigin::Accepted, true},
        {peerAddress("10.0.0.3"), ConnectionOrigin::Accepted, true},
        {peerAddress("10.0.0.4"), ConnectionOrigin::Accepted, false},  // fifth in all
        {peerAddress("10.0.0.4"), ConnectionOrigin::Outgoing, true},   // a full inbound cap never refuses them
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        EXPECT_EQ(take(steps[i].peer, steps[i].origin), steps[i].admitted) << "step " << i;
    }
    EXPECT_EQ(limits.total(), 4u);
    EXPECT_EQ(limits.outgoing(), 2u);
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
    EXPECT_EQ(limits.outgoing(), 0u);
    EXPECT_EQ(limits.fromAddress("10.0.0.1"), 0u);
}

TEST(ConnectionLimits, AnIpv6SourceIsItsSlash64OrALinkLocalAddressOnItsInterface) {
    EXPECT_EQ(connectionSourceKey(peerAddress("2001:db8:1:2:aaaa::1")), "2001:db8:1:2::/64");
    EXPECT_EQ(connectionSourceKey(peerAddress("2001:db8:1:2:ffff:1:2:3")), "2001:db8:1:2::/64");
    EXPECT_EQ(connectionSourceKey(mapped("10.0.0.1")), "10.0.0.1");
    // Before, every link-local client on every interface was the one source fe80::/64.
    auto linkLocal = [](const char* text, std::uint32_t scope) {
        sockaddr_storage address = peerAddress(text);
        reinterpret_cast<sockaddr_in6&>(address).sin6_scope_id = scope;
        return connectionSourceKey(address);
    };
    EXPECT_EQ(linkLocal("fe80::1", 2), "fe80::1%2");
    EXPECT_NE(linkLocal("fe80::1", 2), linkLocal("fe80::2", 2));
    EXPECT_NE(linkLocal("fe80::1", 2), linkLocal("fe80::1", 3));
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

// Before, the hosts of the server's own /64 were one source: the 33rd was refused.
TEST(ConnectionLimits, AHostOnAPrefixOfTheServersOwnLinksIsItsAddress) {
    auto prefix = [](const char* text, unsigned length) {
        LinkPrefix made;
        made.length = length;
        inet_pton(AF_INET6, text, &made.address);
        return made;
    };
    setOwnLinkPrefixes({prefix("2001:db8:1:2::", 64), prefix("2001:db8:a0::", 44)});
    struct Case {
        const char* peer;
        const char* key;
    } cases[] = {
        {"2001:db8:1:2::100", "2001:db8:1:2::100"},
        {"2001:db8:1:2:ffff::1", "2001:db8:1:2:ffff::1"},
        {"2001:db8:1:3::100", "2001:db8:1:3::/64"},
        {"2001:db8:af:1::5", "2001:db8:af:1::5"},
        {"2001:db8:b0:1::5", "2001:db8:b0:1::/64"},
        {"::ffff:10.0.0.1", "10.0.0.1"},
    };
    for (const Case& c : cases) EXPECT_EQ(connectionSourceKey(peerAddress(c.peer)), c.key) << c.peer;
    ConnectionLimits limits(2, 8);
    std::vector<ConnectionSlot> held;
    for (int host = 0; host < 6; ++host) {
        const std::string address = "2001:db8:1:2::" + std::to_string(100 + host);
        if (auto slot = limits.reserve(peerAddress(address.c_str()), ConnectionOrigin::Accepted)) {
            held.push_back(std::move(*slot));
        }
    }
    EXPECT_EQ(held.size(), 6u);
    // The link went away: its hosts are one /64 again.
    setOwnLinkPrefixes({});
    EXPECT_EQ(connectionSourceKey(peerAddress("2001:db8:1:2::100")), "2001:db8:1:2::/64");
}

// A full pool before hello closes the oldest connection of the source that
// holds most there (its own when the newcomer's source is at its bound), so
// the newcomer is taken.
TEST(ConnectionLimits, AFullPoolBeforeHelloMakesRoomForTheNewcomer) {
    ConnectionLimits limits(4, 16, 2, 3, kMaxClosingConnections, std::chrono::milliseconds(0));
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

    // Connections the server made are never closed for it, nor take its room:
    // a newcomer beside three of them gets in.
    held.clear();
    ASSERT_TRUE(take("o", "10.0.0.9", ConnectionOrigin::Outgoing));
    ASSERT_TRUE(take("p", "10.0.0.9", ConnectionOrigin::Outgoing));
    ASSERT_TRUE(take("q", "10.0.0.9", ConnectionOrigin::Outgoing));
    EXPECT_TRUE(take("r", "10.0.0.1"));
    EXPECT_EQ(closed(), "");
    EXPECT_EQ(limits.beforeHello(), 1u);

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

// Before, a slot closed to make room stopped counting at once although its
// link and threads lived on until removal; and a hello read between the
// choice and the closing kept the link open, counted nowhere.
TEST(ConnectionLimits, AClosedSlotCountsUntilGivenBackAndAHelloNeverSavesIt) {
    const sockaddr_storage a = peerAddress("10.0.0.1");
    for (int round = 0; round < 300; ++round) {
        ConnectionLimits limits(4, 16, 1, 16, kMaxClosingConnections, std::chrono::milliseconds(0));
        auto first = limits.reserve(a, ConnectionOrigin::Accepted);
        ASSERT_TRUE(first);
        std::atomic<bool> closed{false};
        first->setCloser([&] { closed = true; });
        // The hello lands at a different point of the newcomer's reservation each round.
        auto second = reserveRacingHello(limits, a, *first, (round % 50) * 20);
        ASSERT_TRUE(second) << round;
        // Chosen or not, the first link counts until it is given back.
        EXPECT_EQ(limits.total(), 2u) << round;
        second.reset();
        EXPECT_EQ(limits.fromAddress("10.0.0.1"), 1u) << round;
        EXPECT_EQ(limits.beforeHello(), 0u) << round;
        first.reset();
        EXPECT_EQ(limits.total(), 0u) << round;
        if (HasFailure()) break;
    }
}

// A holder the limits can ask, as a connection answers them.
struct FakeHolder final : SlotHolder {
    void close() override { closed = true; }
    bool bytesWaiting() override { return waiting; }
    bool busy() override { return holdsDevice; }
    // Asked on the newcomer's thread while the test reads and sets them.
    std::atomic<bool> closed{false};
    std::atomic<bool> waiting{false};
    std::atomic<bool> holdsDevice{false};
};

struct HeldSlot {
    ConnectionSlot slot;
    std::unique_ptr<FakeHolder> holder;
};

// Reserves a slot with a fake holder into held (past hello when asked); false when refused.
bool takeSlot(ConnectionLimits& limits, std::vector<HeldSlot>& held, const char* address,
              ConnectionOrigin origin = ConnectionOrigin::Accepted, bool saidHello = false) {
    auto slot = limits.reserve(peerAddress(address), origin);
    if (!slot) return false;
    auto holder = std::make_unique<FakeHolder>();
    slot->setHolder(holder.get());
    if (saidHello) slot->helloReceived();
    held.push_back({std::move(*slot), std::move(holder)});
    return true;
}

// The pool before hello passes over a connection whose bytes wait, and
// closes no more while too many closed ones are still going: the newcomer is
// then refused at once, never kept waiting.
TEST(ConnectionLimits, ThePoolKeepsConnectionsWithBytesWaitingAndBoundsThoseClosing) {
    ConnectionLimits limits(8, 16, 2, 16, 1, std::chrono::milliseconds(0));
    std::vector<HeldSlot> held;
    auto take = [&](const char* address) { return takeSlot(limits, held, address); };
    ASSERT_TRUE(take("10.0.0.1"));
    ASSERT_TRUE(take("10.0.0.1"));
    held[0].holder->waiting = true;  // its hello is in the socket
    ASSERT_TRUE(take("10.0.0.1"));   // the silent second one goes, not the older first
    EXPECT_FALSE(held[0].holder->closed);
    EXPECT_TRUE(held[1].holder->closed);
    EXPECT_EQ(limits.closing(), 1u);
    EXPECT_EQ(limits.total(), 3u);
    // One closing is the bound: nothing more is closed, the newcomer is refused.
    EXPECT_FALSE(take("10.0.0.1"));
    EXPECT_FALSE(held[2].holder->closed);
    // Once it is gone, room can be made again.
    held.erase(held.begin() + 1);
    EXPECT_EQ(limits.closing(), 0u);
    EXPECT_TRUE(take("10.0.0.1"));
    EXPECT_TRUE(held[1].holder->closed);  // the third, silent
    // Only ones with bytes waiting: their hellos are on the way in, so the
    // newcomer gets in past the pool's bound for its source, closing nobody.
    held.erase(held.begin() + 1);
    held[1].holder->waiting = true;
    EXPECT_TRUE(take("10.0.0.1"));
    EXPECT_EQ(limits.closing(), 0u);
    EXPECT_EQ(limits.beforeHello(), 3u);
    // Bytes arriving of a first frame that cannot be a hello do not protect
    // it: that one goes before an older silent one.
    held[0].holder->waiting = false;
    held[1].slot.cannotBeHello();
    EXPECT_TRUE(take("10.0.0.1"));
    EXPECT_FALSE(held[0].holder->closed);
    EXPECT_TRUE(held[1].holder->closed);
    EXPECT_FALSE(held[2].holder->closed);
}

// However a hello and a newcomer's choice meet, a slot chosen to make room is
// closed, and one that said hello first is not chosen.
TEST(ConnectionLimits, AHelloRacingTheChoiceEitherSavesTheSlotOrComesTooLate) {
    const sockaddr_storage a = peerAddress("10.0.0.1");
    for (int round = 0; round < 150; ++round) {
        ConnectionLimits limits(4, 16, 1, 16, 4, std::chrono::milliseconds(0));
        auto first = limits.reserve(a, ConnectionOrigin::Accepted);
        ASSERT_TRUE(first);
        FakeHolder holder;
        first->setHolder(&holder);
        auto second = reserveRacingHello(limits, a, *first, (round % 50) * 20);
        ASSERT_TRUE(second) << round;
        EXPECT_EQ(holder.closed.load(), first->closing()) << round;
        EXPECT_EQ(limits.closing(), holder.closed ? 1u : 0u) << round;
        EXPECT_EQ(limits.total(), 2u) << round;
        first->setHolder(nullptr);
        first.reset();
        second.reset();
        EXPECT_EQ(limits.total(), 0u) << round;
        EXPECT_EQ(limits.closing(), 0u) << round;
        if (HasFailure()) break;
    }
}

// When every slot is taken, a newcomer from a source holding at least two
// fewer than the source holding the most displaces that source's newest
// connection that holds no device and has nothing in flight, at once and
// without waiting for it to go; connections the server made never go.
TEST(ConnectionLimits, AFullServerMakesRoomForANewSourceNewestFirst) {
    ConnectionLimits limits(4, 4, 8, 8, 4, std::chrono::milliseconds(0));
    std::vector<HeldSlot> held;
    auto take = [&](const char* address, ConnectionOrigin origin = ConnectionOrigin::Accepted) {
        return takeSlot(limits, held, address, origin, true);
    };
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(take("10.0.0.1"));
    ASSERT_TRUE(take("10.0.0.2"));
    ASSERT_TRUE(take("10.0.0.3", ConnectionOrigin::Outgoing));
    ASSERT_TRUE(take("10.0.0.3", ConnectionOrigin::Outgoing));
    held[2].holder->holdsDevice = true;  // the newest of 10.0.0.1
    // The one holding the most that may go is 10.0.0.1's second; it goes the
    // normal way, counted beside the cap until it is given back.
    ASSERT_TRUE(take("10.0.0.4"));
    EXPECT_TRUE(held[1].holder->closed);
    EXPECT_EQ(limits.closing(), 1u);
    EXPECT_EQ(limits.total(), 5u);
    held.erase(held.begin() + 1);
    for (const HeldSlot& h : held) EXPECT_FALSE(h.holder->closed);
    EXPECT_EQ(limits.total(), 4u);
    EXPECT_EQ(limits.outgoing(), 2u);
    EXPECT_TRUE(take("10.0.0.3", ConnectionOrigin::Outgoing));  // the server's own room is not the cap's
    // Every source now holds at most two: one more of a source holding two is
    // refused, and so is a new source when only device holders and outgoing
    // connections are left above it.
    EXPECT_FALSE(take("10.0.0.1"));
    held[0].holder->holdsDevice = true;
    held[2].holder->holdsDevice = true;  // 10.0.0.2's
    EXPECT_FALSE(take("10.0.0.5"));
    for (const HeldSlot& h : held) EXPECT_FALSE(h.holder->closed);
}

// Before, a newcomer from a source holding one displaced the newest of a
// source holding two, and that one came back and displaced it: equals
// swapped for ever.
TEST(ConnectionLimits, EqualsAreNeverSwapped) {
    ConnectionLimits limits(8, 4, 8, 8, 4, std::chrono::milliseconds(0));
    std::vector<HeldSlot> held;
    auto take = [&](const char* address) {
        return takeSlot(limits, held, address, ConnectionOrigin::Accepted, true);
    };
    auto closedCount = [&] {
        int n = 0;
        for (const HeldSlot& h : held) n += h.holder->closed ? 1 : 0;
        return n;
    };
    for (const char* address : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}) ASSERT_TRUE(take(address));
    EXPECT_FALSE(take("10.0.0.5"));  // one each: nobody is swapped
    EXPECT_EQ(closedCount(), 0);
    held.erase(held.begin() + 3);
    ASSERT_TRUE(take("10.0.0.1"));   // 10.0.0.1 holds two, the others one
    EXPECT_FALSE(take("10.0.0.2"));  // one against two: the gap would not narrow
    EXPECT_EQ(closedCount(), 0);
    ASSERT_TRUE(take("10.0.0.5"));   // none against two: the newest of 10.0.0.1 goes
    EXPECT_TRUE(held[3].holder->closed);
    EXPECT_EQ(closedCount(), 1);
}

// A listener asks before accepting: at the cap with nothing it may displace
// it is told to wait, and a slot given back wakes it through its signal.
TEST(ConnectionLimits, AFullServerTellsTheListenerToWaitAndWakesItOnRelease) {
    ConnectionLimits limits(8, 2, 8, 8, 4, std::chrono::milliseconds(0));
    ConnectionLimits::RoomSignal signal(limits);
    ASSERT_GE(signal.fd(), 0);
    std::chrono::steady_clock::time_point recheckAt;
    EXPECT_TRUE(limits.roomForNewcomer(&recheckAt));
    auto first = limits.reserve(peerAddress("10.0.0.1"), ConnectionOrigin::Accepted);
    auto second = limits.reserve(peerAddress("10.0.0.2"), ConnectionOrigin::Accepted);
    ASSERT_TRUE(first && second);
    signal.drain();
    EXPECT_FALSE(limits.roomForNewcomer(&recheckAt));
    pollfd entry{signal.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&entry, 1, 0), 0);
    second.reset();
    EXPECT_EQ(::poll(&entry, 1, 0), 1);
    EXPECT_TRUE(limits.roomForNewcomer(&recheckAt));
    // A full pool before hello of connections whose hello is arriving: wait too.
    ConnectionLimits pool(8, 16, 8, 1, 4, std::chrono::milliseconds(0));
    auto waiting = pool.reserve(peerAddress("10.0.0.1"), ConnectionOrigin::Accepted);
    FakeHolder holder;
    holder.waiting = true;
    waiting->setHolder(&holder);
    EXPECT_FALSE(pool.roomForNewcomer(&recheckAt));
    waiting->cannotBeHello();
    EXPECT_TRUE(pool.roomForNewcomer(&recheckAt));
    waiting->setHolder(nullptr);
    // One that connected a moment ago may have its hello on the way: the
    // listener looks again when it comes of age, and a newcomer meanwhile is
    // refused, not kept waiting.
    ConnectionLimits young(8, 16, 8, 1, 4, std::chrono::milliseconds(60000));
    auto fresh = young.reserve(peerAddress("10.0.0.1"), ConnectionOrigin::Accepted);
    ASSERT_TRUE(fresh);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(young.roomForNewcomer(&recheckAt));
    EXPECT_GT(recheckAt, before + std::chrono::seconds(50));
    EXPECT_FALSE(young.reserve(peerAddress("10.0.0.2"), ConnectionOrigin::Accepted));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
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
