// The routing-message walk on crafted batches, and the watcher on a real
// netlink socket in a namespace of the test's own.
#include "net/discovery/address_change_watcher.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <vector>

#include "tests/support/network_namespace.h"

namespace tavlink {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the value in host byte order at a fixed offset, which is how netlink reads its header and
// attribute fields; the caller must already have sized the buffer to hold it.
void put16(Bytes& out, std::size_t at, std::uint16_t value) { std::memcpy(out.data() + at, &value, 2); }
void put32(Bytes& out, std::size_t at, std::uint32_t value) { std::memcpy(out.data() + at, &value, 4); }

// An attribute to lay out: its header's length field is 4 plus payload unless length is set, so a
// case can write a length that disagrees with the bytes actually present.
struct Attr {
    std::uint16_t type;
    std::size_t payload;              // bytes after the 4-byte header
    std::optional<std::uint16_t> length;  // the written length when it lies
};

// One netlink message: 16-byte header, 8-byte address message, attributes padded to 4.
Bytes message(std::uint16_t type, std::vector<Attr> attrs = {}, std::optional<std::uint32_t> length = {}) {
    // The first 24 bytes are the zeroed message and address headers; attributes are appended after
    // them.
    Bytes out(24, 0);
    for (const auto& attr : attrs) {
        std::size_t at = out.size();
        std::size_t real = 4 + attr.payload;
        // Each attribute takes its real size rounded up to 4, with the gap filled with 0xAA. For
        // example, IFA_LABEL with 5 payload bytes is 9 long and takes 12, so the next attribute
        // starts 12 bytes later.
        out.resize(at + ((real + 3) & ~std::size_t{3}), 0xAA);
        put16(out, at, attr.length.value_or(static_cast<std::uint16_t>(real)));
        put16(out, at + 2, attr.type);
    }
    // The message length defaults to every byte built. An override of 16 hides the attributes, and
    // 4096 claims more than the batch holds.
    put32(out, 0, length.value_or(static_cast<std::uint32_t>(out.size())));
    put16(out, 4, type);
    return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// True when any event the walk yields is an addition, whatever its interface or address.
bool addsAddress(const Bytes& batch) {
    for (const LocalAddressEvent& event : walkRouteBatch(batch).events) {
        if (event.added) return true;
    }
    return false;
}

TEST(AddressChangeWalk, OnlyANewAddressWithALocalAttributeCounts) {
    const Attr local{IFA_LOCAL, 4};
    const Attr address{IFA_ADDRESS, 4};
    const Attr label{IFA_LABEL, 5};  // padded to 12
    struct Case {
        const char* what;
        Bytes batch;
        bool expected;
    } cases[] = {
        {"new address with local", message(RTM_NEWADDR, {address, local}), true},
        {"after a padded attribute", message(RTM_NEWADDR, {label, local}), true},
        {"second message", join({message(RTM_DELADDR, {local}), message(RTM_NEWADDR, {label, local})}), true},
        {"new address without local", message(RTM_NEWADDR, {address, label}), false},
        {"removed address", message(RTM_DELADDR, {address, local}), false},
        {"other message type", message(RTM_NEWLINK, {local}), false},
        {"local attribute without an address", message(RTM_NEWADDR, {{IFA_LOCAL, 2}}), false},
        {"done ends the walk", join({message(NLMSG_DONE), message(RTM_NEWADDR, {local})}), false},
        {"header only", message(RTM_NEWADDR, {}, 16), false},
        {"message length under 16", join({message(RTM_DELADDR, {}, 12), message(RTM_NEWADDR, {local})}), false},
        {"message longer than received", message(RTM_NEWADDR, {local}, 4096), false},
        {"attribute longer than message", message(RTM_NEWADDR, {{IFA_ADDRESS, 4, 200}, local}), false},
        {"attribute length under 4", message(RTM_NEWADDR, {{IFA_ADDRESS, 4, 2}, local}), false},
        {"zero-length attribute", message(RTM_NEWADDR, {{IFA_ADDRESS, 4, 0}, local}), false},
        {"nothing", Bytes{}, false},
        {"short of a header", Bytes(15, 0), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, addsAddress(c.batch)) << c.what;
    }
}

TEST(AddressChangeWalk, TruncatedBatchesNeverReadPastTheEnd) {
    // The NEWADDR's IFA_LOCAL is the batch's last attribute. Any shorter prefix either lacks it or
    // holds a message whose stated length runs past the end, so no cut may yield an addition.
    Bytes full = join({message(RTM_DELADDR, {{IFA_LABEL, 9}}), message(RTM_NEWADDR, {{IFA_LABEL, 7}, {IFA_LOCAL, 4}})});
    ASSERT_TRUE(addsAddress(full));
    // Every size from empty up to one byte short of the whole batch.
    for (std::size_t size = 0; size < full.size(); ++size) {
        // An exact-size copy, so the sanitizer lanes catch any read past it.
        Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_FALSE(addsAddress(cut)) << size;
    }
}

// One address message on interface index with IFA_LOCAL a.b.c.d.
Bytes addressMessage(std::uint16_t type, std::uint32_t index, std::array<std::uint8_t, 4> address) {
    // Offset 20 is the interface index, 4 bytes into the address message that follows the 16-byte
    // header. Offset 28 is the IFA_LOCAL payload, past the 24 header bytes and the attribute's own
    // 4-byte header.
    Bytes out = message(type, {{IFA_LOCAL, 4}});
    put32(out, 20, index);
    std::copy(address.begin(), address.end(), out.begin() + 28);
    return out;
}

TEST(AddressChangeWalk, OnlyAnAddressTheHostDidNotHaveIsNew) {
    const std::array<std::uint8_t, 4> a{192, 0, 2, 1}, b{192, 0, 2, 9};
    // A dump ended as the kernel ends one: the done message marks it ended, and the one address
    // yields a single added event on interface 2.
    RouteBatch dump = walkRouteBatch(join({addressMessage(RTM_NEWADDR, 2, a), message(NLMSG_DONE)}));
    EXPECT_TRUE(dump.ended);
    ASSERT_EQ(dump.events, (std::vector<LocalAddressEvent>{{true, 2, a}}));
    LocalAddresses present;
    EXPECT_TRUE(present.apply(dump.events[0]));
    struct Step {
        const char* what;
        Bytes batch;
        bool fresh;
    } steps[] = {
        {"lifetimes renewed", addressMessage(RTM_NEWADDR, 2, a), false},
        {"same address on another interface", addressMessage(RTM_NEWADDR, 3, a), true},
        {"another address", addressMessage(RTM_NEWADDR, 2, b), true},
        {"removed", addressMessage(RTM_DELADDR, 2, a), false},
        {"back after its removal", addressMessage(RTM_NEWADDR, 2, a), true},
        {"removed and back in one batch", join({addressMessage(RTM_DELADDR, 2, b), addressMessage(RTM_NEWADDR, 2, b)}),
         true},
    };
    for (const Step& step : steps) {
        bool fresh = false;
        // apply sits left of the OR so it runs for every event even once fresh is true. The other
        // order would skip later events and leave present out of step with the host.
        for (const LocalAddressEvent& event : walkRouteBatch(step.batch).events) fresh = present.apply(event) || fresh;
        EXPECT_EQ(fresh, step.fresh) << step.what;
    }
}

TEST(AddressChangeWatcher, NewAddressRaisesTheRestartFlag) {
    // Creating the namespace needs root, so without it the test is skipped rather than failed.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for the namespace";
    test::NetworkNamespace network;
    ASSERT_TRUE(network.valid());
    // A veth pair gives the namespace an interface that can be brought up and given an address.
    ASSERT_EQ(0, network.shell("ip link add veth0 type veth peer name veth1 && ip link set veth0 up"));
    std::atomic<bool> restart{false};
    WakeEvent woken;
    AddressChangeWatcher watcher(restart, woken);
    // Started inside the namespace, so the watcher's netlink socket hears that namespace's address
    // changes and not the host's.
    network.run([&] { watcher.start(); });
    // Waits for a socket subscribed to IPv4 address changes, so the address added next cannot be
    // announced before the watcher listens.
    ASSERT_TRUE(network.waitForNetlinkListener(NETLINK_ROUTE, RTMGRP_IPV4_IFADDR));

    // Adding an address to veth0 is the change the watcher must report by raising the flag and
    // waking.
    ASSERT_EQ(0, network.shell("ip addr add 198.51.100.7/24 dev veth0"));
    // The wake comes with the flag: whoever waits for it needs no timer.
    EXPECT_TRUE(woken.waitFor(30000));
    EXPECT_TRUE(restart.load(std::memory_order_acquire));
    watcher.stop();
}

}  // namespace
}  // namespace tavlink
