// Connection slots per source address and in all, and the throttle that
// keeps a refused peer from filling the log.
#include "net/connection_limits.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <vector>

#include "runtime/log_throttle.h"

namespace tavlink {
namespace {

sockaddr_storage ipv4(const char* text) {
    sockaddr_storage storage{};
    auto& in = reinterpret_cast<sockaddr_in&>(storage);
    in.sin_family = AF_INET;
    inet_pton(AF_INET, text, &in.sin_addr);
    return storage;
}

sockaddr_storage mapped(const char* ipv4Text) {
    sockaddr_storage storage{};
    auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
    in6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, (std::string("::ffff:") + ipv4Text).c_str(), &in6.sin6_addr);
    return storage;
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
        {ipv4("10.0.0.1"), ConnectionOrigin::Accepted, true},
        {mapped("10.0.0.1"), ConnectionOrigin::Accepted, true},   // the same address on a dual-stack listener
        {ipv4("10.0.0.1"), ConnectionOrigin::Accepted, false},    // third from one address
        {ipv4("10.0.0.1"), ConnectionOrigin::Outgoing, true},     // outgoing counts only in all
        {ipv4("10.0.0.2"), ConnectionOrigin::Accepted, true},
        {ipv4("10.0.0.3"), ConnectionOrigin::Accepted, false},    // fifth in all
        {ipv4("10.0.0.3"), ConnectionOrigin::Outgoing, false},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        EXPECT_EQ(take(steps[i].peer, steps[i].origin), steps[i].admitted) << "step " << i;
    }
    EXPECT_EQ(limits.total(), 4u);
    EXPECT_EQ(limits.fromAddress("10.0.0.1"), 2u);

    held.erase(held.begin());  // one of 10.0.0.1's
    EXPECT_EQ(limits.total(), 3u);
    EXPECT_EQ(limits.fromAddress("10.0.0.1"), 1u);
    EXPECT_TRUE(take(ipv4("10.0.0.1")));
    EXPECT_FALSE(take(ipv4("10.0.0.3")));

    // A slot counts against its address until it is given back, whatever its
    // peer does meanwhile.
    held.front().helloReceived();
    EXPECT_EQ(limits.fromAddress("10.0.0.1"), 2u);
    EXPECT_FALSE(take(ipv4("10.0.0.1")));
    held.erase(held.begin());
    EXPECT_EQ(limits.fromAddress("10.0.0.1"), 1u);
    EXPECT_TRUE(take(ipv4("10.0.0.1")));

    ConnectionSlot moved = std::move(held.back());
    held.pop_back();
    EXPECT_EQ(limits.total(), 4u);  // a moved slot is still held once
    { ConnectionSlot gone = std::move(moved); }
    EXPECT_EQ(limits.total(), 3u);
    held.clear();
    EXPECT_EQ(limits.total(), 0u);
    EXPECT_EQ(limits.fromAddress("10.0.0.1"), 0u);
}

TEST(ConnectionLimits, ConnectionsBeforeHelloHaveBoundsOfTheirOwn) {
    ConnectionLimits limits(4, 8, 2, 3);
    std::vector<ConnectionSlot> held;
    auto take = [&](const char* address, ConnectionOrigin origin = ConnectionOrigin::Accepted) {
        auto slot = limits.reserve(ipv4(address), origin);
        if (slot) held.push_back(std::move(*slot));
        return slot.has_value();
    };
    EXPECT_TRUE(take("10.0.0.1"));
    EXPECT_TRUE(take("10.0.0.1"));
    EXPECT_FALSE(take("10.0.0.1"));  // a third before hello from one address
    EXPECT_TRUE(take("10.0.0.2"));
    EXPECT_FALSE(take("10.0.0.3"));  // a fourth before hello in all
    EXPECT_FALSE(take("10.0.0.3", ConnectionOrigin::Outgoing));
    EXPECT_EQ(limits.beforeHello(), 3u);

    // Once they said hello, the address may open more, up to its own bound.
    held[0].helloReceived();
    held[1].helloReceived();
    held[1].helloReceived();  // only once
    EXPECT_EQ(limits.beforeHello(), 1u);
    EXPECT_TRUE(take("10.0.0.1"));
    EXPECT_TRUE(take("10.0.0.1"));
    EXPECT_FALSE(take("10.0.0.1"));  // 4 from one address
    EXPECT_EQ(limits.fromAddress("10.0.0.1"), 4u);
    EXPECT_EQ(limits.beforeHello(), 3u);

    // A slot given back before hello leaves both counts.
    held.pop_back();
    EXPECT_EQ(limits.beforeHello(), 2u);
    EXPECT_EQ(limits.total(), 4u);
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
