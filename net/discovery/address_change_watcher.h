#pragma once
// Follows the kernel's routing messages and raises a flag when a local IPv4
// address appears on the host that was not there before, so the DNS-SD
// announcement can be redone with it. A lease renewal, which announces an
// address the host already has with new lifetimes, raises nothing.
#include <array>
#include <atomic>
#include <cstdint>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "runtime/thread.h"
#include "runtime/unique_fd.h"
#include "runtime/wake_event.h"

namespace tavlink {

// A local address announced (RTM_NEWADDR, also for new lifetimes alone) or
// withdrawn (RTM_DELADDR) on an interface.
struct LocalAddressEvent {
    bool added = false;
    std::uint32_t interfaceIndex = 0;
    std::array<std::uint8_t, 4> address{};
    bool operator==(const LocalAddressEvent&) const = default;
};

struct RouteBatch {
    std::vector<LocalAddressEvent> events;  // in the order of the messages
    bool ended = false;                     // NLMSG_DONE or NLMSG_ERROR came
};

// The address messages of a received batch that carry an IFA_LOCAL
// attribute. The walk stops at the end of a dump, or at a length that does
// not fit what was received.
RouteBatch walkRouteBatch(std::span<const std::uint8_t> batch);

// The local addresses the host has, as far as the events told.
class LocalAddresses {
public:
    // True when the event brings an address that was not there.
    bool apply(const LocalAddressEvent& event);
    void clear() { known_.clear(); }

private:
    std::set<std::pair<std::uint32_t, std::array<std::uint8_t, 4>>> known_;
};

class AddressChangeWatcher {
public:
    // restart is set (release) on every local address new to the host, and
    // then woken.
    AddressChangeWatcher(std::atomic<bool>& restart, const WakeEvent& woken) : restart_(restart), woken_(woken) {}
    ~AddressChangeWatcher() { stop(); }
    AddressChangeWatcher(const AddressChangeWatcher&) = delete;
    AddressChangeWatcher& operator=(const AddressChangeWatcher&) = delete;

    void start();
    void stop();  // at once: the stop event wakes the wait

private:
    void ipChange();
    // What the host has now, asked on a socket of its own.
    void learnPresentAddresses();

    void raiseRestart();

    std::atomic<bool>& restart_;
    const WakeEvent& woken_;
    std::atomic<bool> stop_{false};
    WakeEvent stopEvent_;
    LocalAddresses present_;  // the watcher thread's own
    Thread thread_;
};

}  // namespace tavlink
