#pragma once
// How many connections the server holds at once. Every way in (listener,
// reverse connector, peer link) reserves a slot before any of the
// connection's threads start, and the connection holds it until it is
// removed; a refused peer's link is closed at once.
#include <sys/socket.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/log_throttle.h"

namespace tavlink {

inline constexpr std::size_t kMaxConnectionsPerAddress = 32;
inline constexpr std::size_t kMaxConnections = 512;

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
    // The peer has gone (the stream ended): the slot still counts in all until
    // the connection is removed, but no longer against its address, so a
    // client that reconnects at once is not refused for its own dead links.
    void leaveAddress();

private:
    friend class ConnectionLimits;
    ConnectionSlot(ConnectionLimits* limits, std::optional<std::string> addressKey)
        : limits_(limits), key_(std::move(addressKey)) {}
    void release();

    ConnectionLimits* limits_ = nullptr;
    std::optional<std::string> key_;  // set when counted per address
};

class ConnectionLimits {
public:
    ConnectionLimits(std::size_t perAddress, std::size_t total) : perAddress_(perAddress), total_(total) {}

    // None when a limit is reached; the refusal is logged at most once a
    // minute per source address, with the number refused.
    std::optional<ConnectionSlot> reserve(const sockaddr_storage& peer, ConnectionOrigin origin);

    std::size_t total() const;
    std::size_t fromAddress(const std::string& addressText) const;

private:
    friend class ConnectionSlot;
    void release(const std::optional<std::string>& key);
    void releaseAddress(const std::string& key);

    const std::size_t perAddress_;
    const std::size_t total_;
    mutable std::mutex mutex_;
    std::size_t count_ = 0;
    std::map<std::string, std::size_t> perAddressCounts_;
    LogThrottle refusals_;
};

// The process-wide limits (32 from one address, 512 in all).
ConnectionLimits& connectionLimits();

// What every accept or connect path calls once the peer is known and before
// the connection's set-up (TLS handshake included); hand the slot to
// createConnection. None: close the link without a byte.
std::optional<ConnectionSlot> reserveConnectionSlot(const sockaddr_storage& peer,
                                                    ConnectionOrigin origin = ConnectionOrigin::Accepted);

}  // namespace tavlink
