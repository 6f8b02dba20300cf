#pragma once
// How many connections the server holds at once. Every way in (listener,
// reverse connector, peer link) reserves a slot before any of the
// connection's threads start, and the connection holds it until it is
// removed, whatever its peer did meanwhile; a refused peer's link is closed
// at once. A connection whose client has not said hello yet also counts in a
// smaller pool of its own, so peers that never get that far cannot crowd out
// those that do.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/limits.h"
#include "runtime/log_throttle.h"

namespace tavlink {

enum class ConnectionOrigin {
    Accepted,  // came in from the peer: counted per source address and in all
    Outgoing,  // the server connected out (reverse, rendezvous): counted in all
};

class ConnectionLimits;

// Move-only; gives the slot back when destroyed.
class ConnectionSlot {
public:
    ConnectionSlot() = default;
    ConnectionSlot(ConnectionSlot&& other) noexcept;
    ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;
    ~ConnectionSlot();

    bool held() const { return limits_ != nullptr; }
    // The client said hello: the slot leaves the pool of those that have not.
    void helloReceived();

private:
    friend class ConnectionLimits;
    ConnectionSlot(ConnectionLimits* limits, std::optional<std::string> addressKey)
        : limits_(limits), key_(std::move(addressKey)), beforeHello_(true) {}
    void release();

    ConnectionLimits* limits_ = nullptr;
    std::optional<std::string> key_;  // set when counted per address
    bool beforeHello_ = false;
};

class ConnectionLimits {
public:
    // Without the two bounds before hello, only the first two apply.
    ConnectionLimits(std::size_t perAddress, std::size_t total, std::size_t beforeHelloPerAddress = SIZE_MAX,
                     std::size_t beforeHelloTotal = SIZE_MAX)
        : perAddress_(perAddress),
          total_(total),
          beforeHelloPerAddress_(beforeHelloPerAddress),
          beforeHelloTotal_(beforeHelloTotal) {}

    // None when a limit is reached; the refusal is logged at most once a
    // minute per source address, with the number refused.
    std::optional<ConnectionSlot> reserve(const sockaddr_storage& peer, ConnectionOrigin origin);

    std::size_t total() const;
    std::size_t fromAddress(const std::string& addressText) const;
    std::size_t beforeHello() const;

private:
    friend class ConnectionSlot;
    struct Counts {
        std::size_t all = 0;
        std::size_t beforeHello = 0;
    };
    void release(const std::optional<std::string>& key, bool beforeHello);
    void leaveBeforeHello(const std::optional<std::string>& key);
    // Under mutex_: drops the address's entry once it counts nothing.
    void pruneLocked(const std::string& key);

    const std::size_t perAddress_;
    const std::size_t total_;
    const std::size_t beforeHelloPerAddress_;
    const std::size_t beforeHelloTotal_;
    mutable std::mutex mutex_;
    std::size_t count_ = 0;
    std::size_t beforeHelloCount_ = 0;
    std::map<std::string, Counts> perAddressCounts_;
    LogThrottle refusals_{LogThrottle::oncePer(kRefusalLogPeriod, kRefusalLogKeys)};
};

// The process-wide limits (32 from one address, 512 in all; of those before
// hello, 8 from one address and 192 in all).
ConnectionLimits& connectionLimits();

// What every accept or connect path calls once the peer is known and before
// the connection's set-up (TLS handshake included); hand the slot to
// createConnection. None: close the link without a byte.
std::optional<ConnectionSlot> reserveConnectionSlot(const sockaddr_storage& peer,
                                                    ConnectionOrigin origin = ConnectionOrigin::Accepted);

}  // namespace tavlink
