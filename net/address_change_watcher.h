#pragma once
// Follows the kernel's routing messages and raises a flag when a new IPv4
// address appears on the host, so the DNS-SD announcement can be redone with it.
#include <atomic>
#include <cstdint>
#include <span>

#include "runtime/thread.h"

namespace tavlink {

// True when the received batch holds an RTM_NEWADDR message with an IFA_LOCAL
// attribute. Every length is checked against what was received.
bool batchAddsLocalAddress(std::span<const std::uint8_t> batch);

class AddressChangeWatcher {
public:
    // restart is set (release) on every new local address.
    explicit AddressChangeWatcher(std::atomic<bool>& restart) : restart_(restart) {}
    ~AddressChangeWatcher() { stop(); }
    AddressChangeWatcher(const AddressChangeWatcher&) = delete;
    AddressChangeWatcher& operator=(const AddressChangeWatcher&) = delete;

    void start();
    void stop();  // within about a second

private:
    void ipChange();

    std::atomic<bool>& restart_;
    std::atomic<bool> stop_{false};
    Thread thread_;
};

}  // namespace tavlink
