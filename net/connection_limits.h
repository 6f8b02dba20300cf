#pragma once
// How many connections the server holds at once. Every way in (listener,
// reverse connector, peer link) reserves a slot before any of the
// connection's threads start, and the connection holds it until it is
// removed, whatever its peer did meanwhile; a refused peer's link is closed
// at once. A connection whose client has not said hello yet also counts in a
// smaller pool of its own, so peers that never get that far cannot crowd out
// those that do: when that pool is full, a newcomer takes the place of the
// oldest such connection of the source that holds the most of them.
// A source is what connection_source.h says.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/connection_source.h"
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
    // How to end the link holding the slot when a newcomer takes its place
    // before hello; replaces the one set before. Runs at once when that has
    // happened already. The closer runs on the newcomer's thread and must stay
    // callable until it is replaced or the slot is given back.
    void setCloser(std::function<void()> closer);

    // Shared with the limits while the slot is before hello.
    struct Eviction {
        std::mutex mutex;  // held while the closer runs and while it is replaced
        std::function<void()> closer;
        bool evicted = false;
        // Set with the eviction, under the limits' lock: the slot no longer
        // counts anywhere, so a link being torn down keeps no one out.
        bool uncounted = false;
    };

private:
    friend class ConnectionLimits;
    ConnectionSlot(ConnectionLimits* limits, std::optional<std::string> addressKey, std::uint64_t ticket,
                   std::shared_ptr<Eviction> eviction)
        : limits_(limits), key_(std::move(addressKey)), ticket_(ticket), eviction_(std::move(eviction)) {}
    void release();
    void dropCloser();

    ConnectionLimits* limits_ = nullptr;
    std::optional<std::string> key_;  // set when counted per address
    std::uint64_t ticket_ = 0;        // before hello: its place in the pool; 0 once out of it
    std::shared_ptr<Eviction> eviction_;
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

    // None when a connection limit is reached; the refusal is logged at most
    // once a minute per source, with the number refused. A full pool before
    // hello closes the oldest connection of the source holding the most
    // there instead (logged the same way); only connections the server made
    // itself are never closed for it.
    std::optional<ConnectionSlot> reserve(const sockaddr_storage& peer, ConnectionOrigin origin);

    std::size_t total() const;
    // sourceKey as connectionSourceKey gives it.
    std::size_t fromAddress(const std::string& sourceKey) const;
    std::size_t beforeHello() const;

private:
    friend class ConnectionSlot;
    struct Counts {
        std::size_t all = 0;
        std::size_t beforeHello = 0;
    };
    struct Waiting {
        std::optional<std::string> key;
        std::shared_ptr<ConnectionSlot::Eviction> eviction;
    };
    void release(const std::optional<std::string>& key, std::uint64_t ticket, const ConnectionSlot::Eviction* eviction);
    void leaveBeforeHello(std::uint64_t ticket);
    // Under mutex_: takes the ticket out of the pool before hello.
    void leaveBeforeHelloLocked(std::uint64_t ticket);
    // Under mutex_: the pool entry to close for a newcomer from key (a full
    // pool in all when !ownSource), or none.
    std::optional<std::uint64_t> evictionCandidateLocked(const std::string& key, bool ownSource) const;
    // Under mutex_: an evicted slot stops counting in all and for its source.
    void uncountLocked(const std::string& key, ConnectionSlot::Eviction& eviction);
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
    // Before hello, oldest first.
    std::map<std::uint64_t, Waiting> waiting_;
    std::uint64_t nextTicket_ = 1;
    LogThrottle refusals_{LogThrottle::oncePer(kRefusalLogPeriod, kRefusalLogKeys)};
    LogThrottle evictions_{LogThrottle::oncePer(kRefusalLogPeriod, kRefusalLogKeys)};
};

// The process-wide limits (32 from one address, 512 in all; of those before
// hello, 8 from one address and 192 in all).
ConnectionLimits& connectionLimits();

// What every accept or connect path calls once the peer is known and before
// the connection's set-up (TLS handshake included); hand the slot to
// createConnection. None (also once the stop has begun): close the link
// without a byte.
std::optional<ConnectionSlot> reserveConnectionSlot(const sockaddr_storage& peer,
                                                    ConnectionOrigin origin = ConnectionOrigin::Accepted);

}  // namespace tavlink
