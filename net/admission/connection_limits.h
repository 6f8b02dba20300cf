#pragma once
// How many connections the server holds at once. Every way in (listener,
// reverse connector, peer link) reserves a slot before any of the
// connection's threads start, and the connection holds it until its threads
// are joined and its link closed, whatever its peer did meanwhile: one being
// closed still counts, so the threads and descriptors of a flood stay within
// the bound however fast it reconnects. A refused peer's link is closed at
// once.
//
// A connection whose client has not said hello yet also counts in a smaller
// pool of its own, so peers that never get that far cannot crowd out those
// that do: when that pool is full, a newcomer takes the place of the oldest
// silent connection of the source that holds the most there. Only a hello is
// protected: one whose bytes are arriving keeps its place, one whose first
// frame cannot be a hello counts as silent and goes first. When every slot
// is taken, a newcomer displaces the newest idle connection of the source
// holding the most, only when that source holds at least two more than the
// newcomer's; among equals nobody is swapped. Connections the server made
// itself are never closed for either. A newcomer is never kept waiting: it
// is admitted, makes room at once, or is refused at once. A slot closed to
// make room counts until it is gone, beside the cap up to the bound on those
// closing; past it nothing more is closed.
//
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
#include <vector>

#include "runtime/connection_source.h"
#include "runtime/limits.h"
#include "runtime/log_throttle.h"
#include "runtime/wake_event.h"

namespace tavlink {

enum class ConnectionOrigin {
    Accepted,  // came in from the peer (Farlink peers too): counted per source address and in all
    Outgoing,  // the server connected out (reverse entries): room of its own beside the inbound cap
};

class ConnectionLimits;

// What the limits ask of the link that holds a slot, to choose which one
// makes room. Called with the limits' lock held: quick, and never back into
// the limits.
class SlotHolder {
public:
    virtual ~SlotHolder() = default;
    // Ends the link; the connection is then removed the usual way.
    virtual void close() = 0;
    // The peer's bytes wait to be read or handled (a hello on its way in).
    virtual bool bytesWaiting() { return false; }
    // Holds a device or has long-lived work under way: never displaced.
    virtual bool busy() { return false; }
};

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
    // A slot chosen to make room stays chosen.
    void helloReceived();
    // Who answers for the link holding the slot; replaces the one set before
    // (nullptr: none) and waits for a call into that one under way. When the
    // slot was chosen to make room already, the new holder is closed at once.
    // It must stay callable until it is replaced or the slot is given back.
    void setHolder(SlotHolder* holder);
    // A holder that can only close: runs closer.
    void setCloser(std::function<void()> closer);
    // Chosen to make room: the link is closed or about to be.
    bool closing() const;
    // Its first frame cannot be a hello: silent for the pool, the first closed.
    void cannotBeHello();

    // Shared with the limits for as long as the slot is held.
    struct State {
        std::optional<std::string> key;  // set when counted per source
        std::uint64_t ticket = 0;        // arrival order: older ones are smaller
        // Under the limits' lock.
        std::chrono::steady_clock::time_point admitted;
        bool beforeHello = true;
        bool closing = false;
        bool cannotBeHello = false;
        bool outgoing = false;  // counted in the server's own room only
        // Guards the holder and every call into it.
        std::mutex mutex;
        SlotHolder* holder = nullptr;
        std::unique_ptr<SlotHolder> ownHolder;  // the one setCloser made
        bool closeDue = false;                  // chosen before any holder was set
    };

private:
    friend class ConnectionLimits;
    ConnectionSlot(ConnectionLimits* limits, std::shared_ptr<State> state)
        : limits_(limits), state_(std::move(state)) {}
    void release();

    ConnectionLimits* limits_ = nullptr;
    std::shared_ptr<State> state_;
};

class ConnectionLimits {
public:
    // Without the two bounds before hello, only the first two apply.
    ConnectionLimits(std::size_t perAddress, std::size_t total, std::size_t beforeHelloPerAddress = SIZE_MAX,
                     std::size_t beforeHelloTotal = SIZE_MAX, std::size_t closingTotal = kMaxClosingConnections,
                     std::chrono::milliseconds helloOnItsWay = kHelloOnItsWay,
                     std::size_t outgoingTotal = kMaxOutgoingConnections)
        : perAddress_(perAddress),
          total_(total),
          beforeHelloPerAddress_(beforeHelloPerAddress),
          beforeHelloTotal_(beforeHelloTotal),
          closingTotal_(closingTotal),
          helloOnItsWay_(helloOnItsWay),
          outgoingTotal_(outgoingTotal) {}

    // None when a connection limit is reached; the refusal is logged at most
    // once a minute per source, with the number refused. Makes room as the
    // header's comment says (each closing logged the same way); never waits.
    std::optional<ConnectionSlot> reserve(const sockaddr_storage& peer, ConnectionOrigin origin);

    // Whether a newcomer from a source holding nothing yet would find room
    // now. When not, *recheckAt is when a waiting connection comes of age
    // (time_point::max(): only a slot given back, a hello or a frame that
    // cannot be one changes it); a listener stops accepting meanwhile and
    // leaves newcomers in its backlog.
    bool roomForNewcomer(std::chrono::steady_clock::time_point* recheckAt) const;
    // Readable after a change that may make room; the listener that waits
    // drains it. Several listeners each hold one.
    class RoomSignal {
    public:
        explicit RoomSignal(ConnectionLimits& limits);
        ~RoomSignal();
        RoomSignal(const RoomSignal&) = delete;
        RoomSignal& operator=(const RoomSignal&) = delete;
        int fd() const { return wake_.valid() ? wake_.fd() : -1; }
        void drain() { wake_.drain(); }

    private:
        ConnectionLimits& limits_;
        WakeEvent wake_;
    };

    // Inbound ones; outgoing() those the server made.
    std::size_t total() const;
    std::size_t outgoing() const;
    // sourceKey as connectionSourceKey gives it.
    std::size_t fromAddress(const std::string& sourceKey) const;
    std::size_t beforeHello() const;
    // Chosen to make room and not given back yet.
    std::size_t closing() const;

private:
    friend class ConnectionSlot;
    using StatePtr = std::shared_ptr<ConnectionSlot::State>;
    struct Source {
        std::size_t all = 0;  // closing ones included
        std::size_t beforeHello = 0;
        std::size_t closing = 0;
        std::map<std::uint64_t, StatePtr> held;  // every slot of the source not closing, by ticket
        std::size_t live() const { return all - closing; }
    };
    enum class Outcome { Admit, Refuse };
    struct Attempt {
        Outcome outcome = Outcome::Refuse;
        const char* refusal = nullptr;
        std::size_t limit = 0;
    };
    using TimePoint = std::chrono::steady_clock::time_point;
    // A slot closed for room: its source, and whether it had said hello.
    struct Closed {
        std::string source;
        bool afterHello = false;
    };
    // Under mutex_: one look at the counts; may choose a slot to close.
    Attempt attemptLocked(const std::string& address, bool perAddress, std::vector<Closed>& closed,
                          std::optional<ConnectionSlot>& slot, TimePoint now);
    // Under mutex_: the pool entry to close for a newcomer from address (a
    // full pool in all when !ownSource), or none; retryAt: when a young one
    // passed over comes of age.
    StatePtr evictionCandidateLocked(const std::string& address, bool ownSource, TimePoint now,
                                     TimePoint& retryAt) const;
    // Under mutex_: the connection to displace for a newcomer whose source
    // holds `mine` when every slot is taken, or none.
    StatePtr displacementCandidateLocked(std::size_t mine) const;
    std::size_t liveLocked() const { return count_ - closingCount_; }
    void signalRoomLocked();
    // Under mutex_: marks it closing, out of the pool, and closes its link.
    void closeForRoomLocked(const StatePtr& state, std::vector<Closed>& closed);
    void leavePoolLocked(ConnectionSlot::State& state);
    void release(const StatePtr& state);
    void helloReceived(const StatePtr& state);
    void cannotBeHello(const StatePtr& state);
    bool isClosing(const StatePtr& state) const;
    // Under mutex_: drops the address's entry once it counts nothing.
    void pruneLocked(const std::string& key);
    void logClosed(const std::vector<Closed>& closed);

    const std::size_t perAddress_;
    const std::size_t total_;
    const std::size_t beforeHelloPerAddress_;
    const std::size_t beforeHelloTotal_;
    const std::size_t closingTotal_;
    const std::chrono::milliseconds helloOnItsWay_;
    const std::size_t outgoingTotal_;
    mutable std::mutex mutex_;
    std::vector<const WakeEvent*> roomSignals_;  // of the listeners waiting for room
    std::size_t count_ = 0;
    std::size_t beforeHelloCount_ = 0;
    std::size_t closingCount_ = 0;
    std::size_t outgoingCount_ = 0;
    std::map<std::string, Source> sources_;
    // Before hello and not closing, oldest first.
    std::map<std::uint64_t, StatePtr> waiting_;
    std::uint64_t nextTicket_ = 1;
    LogThrottle refusals_{LogThrottle::oncePer(kRefusalLogPeriod, kRefusalLogKeys)};
    LogThrottle evictions_{LogThrottle::oncePer(kRefusalLogPeriod, kRefusalLogKeys)};
    LogThrottle displacements_{LogThrottle::oncePer(kRefusalLogPeriod, kRefusalLogKeys)};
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

// What a listener calls before each accept: returns at once while the
// process-wide limits have room for a newcomer; otherwise sleeps on the
// signal (and the timer roomForNewcomer names) until they do. False: stopFd
// became readable.
bool waitForConnectionRoom(ConnectionLimits::RoomSignal& signal, int stopFd);

}  // namespace tavlink
