/*
 * Tracks how many reply bytes the pending device requests hold, both per connection serial and for
 * the whole process, under one mutex in a single static record. reserveReplyBytes checks both
 * bounds and then either adds the bytes to both counts or returns an empty reservation. A
 * ReplyReservation gives its bytes back through reset when it is destroyed or assigned over. A
 * connection's entry comes into being on its first reservation and leaves when its count falls
 * back to zero, except that a live connection with a logged refusal keeps its entry so the warning
 * stays single; forgetReplyBudgetOf marks a closing connection so that its last release removes
 * the entry.
 */
#include "server/requests/reply_budget.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include "net/connection/connection_lookup.h"
#include "net/memory/reply_memory.h"
#include "runtime/accounting_check.h"
#include "runtime/limits.h"
#include "runtime/logger.h"

namespace tavlink {
namespace {

struct ConnectionBudget {
    std::uint16_t id = 0;  // for its lines
    std::uint64_t reserved = 0;
    // Set on the first refusal; while it is set and the connection is not gone, the entry outlives
    // a zero count, so later refusals stay silent.
    bool refusalLogged = false;
    // Set by forgetReplyBudgetOf while bytes are still held; the release that brings the count to
    // zero then removes the entry.
    bool gone = false;
};

struct ReplyBudget {
    std::mutex mutex;
    std::uint64_t perConnection = defaultConnectionReplyBytes();
    std::uint64_t processWide = defaultProcessReplyBytes();
    std::uint64_t reserved = 0;
    // By serial; a connection's entry comes and goes with its reservations,
    // from a free list.
    std::map<std::uint64_t, ConnectionBudget, std::less<>,
             RecordAllocator<std::pair<const std::uint64_t, ConnectionBudget>>>
        connections;
};

ReplyBudget& budget() {
    static ReplyBudget instance;
    return instance;
}

}  // namespace

// The same share of a connection's queued-reply bound (scaled with the host's
// memory) as on a large host: the refusal comes before any close.
std::uint64_t defaultConnectionReplyBytes() {
    // Multiplying before dividing keeps the fraction: if sendBacklogLimit() is half of
    // kSendBacklogLimit, the bound is half of kDefaultConnectionReplyBytes instead of rounding
    // down to zero.
    return std::uint64_t{sendBacklogLimit()} * kDefaultConnectionReplyBytes / kSendBacklogLimit;
}

std::uint64_t defaultProcessReplyBytes() {
    // The same share of the queued-reply budget.
    const std::uint64_t budget = defaultReplyMemoryBudget();
    // The max keeps the process bound at least one connection's bound, so a single connection can
    // still reach its own bound on a host with a small memory budget.
    return std::max(budget * kDefaultConnectionReplyBytes / kSendBacklogLimit, defaultConnectionReplyBytes());
}

ReplyReservation reserveReplyBytes(const ConnectionRef& ref, std::uint64_t bytes) {
    // Serial 0 is what an empty reservation holds, so a reservation under it would be treated as
    // refused and could never be given back.
    if (ref.serial == 0) return {};
    ReplyBudget& b = budget();
    std::lock_guard<std::mutex> guard(b.mutex);
    // operator[] creates the entry on first use, so a refused request can leave an entry behind,
    // which carries the refusalLogged mark.
    ConnectionBudget& connection = b.connections[ref.serial];
    connection.id = ref.id;
    // Both bounds are checked. For example, with perConnection 1000 and a connection already
    // holding 900, a request for 200 is refused (1100 > 1000) however little the process holds.
    if (connection.reserved + bytes > b.perConnection || b.reserved + bytes > b.processWide) {
        if (!connection.refusalLogged) {
            connection.refusalLogged = true;
            logWarning("Refusing device requests of connection %u beyond %llu pending reply bytes "
                       "(%llu held by it, %llu by all)",
                       ref.id, static_cast<unsigned long long>(std::min(b.perConnection, b.processWide)),
                       static_cast<unsigned long long>(connection.reserved),
                       static_cast<unsigned long long>(b.reserved));
        }
        // A gone connection that holds nothing keeps no entry after a refusal.
        if (connection.reserved == 0 && connection.gone) b.connections.erase(ref.serial);
        return {};
    }
    connection.reserved += bytes;
    b.reserved += bytes;
    // The reservation keeps the serial rather than the 16-bit id, so its release reaches this
    // connection even if the id has been reused.
    return ReplyReservation(ref.serial, bytes);
}

ReplyReservation reserveReplyBytes(std::uint16_t connectionId, std::uint64_t bytes) {
    return reserveReplyBytes(connectionRef(connectionId).value_or(ConnectionRef{}), bytes);
}

ReplyReservation& ReplyReservation::operator=(ReplyReservation&& other) noexcept {
    if (this != &other) {
        reset();
        serial_ = std::exchange(other.serial_, 0);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

void ReplyReservation::reset() {
    if (serial_ == 0) return;
    // Both fields are cleared before the lock is taken, so a second reset, or the destructor after
    // one, returns at once.
    const std::uint64_t serial = std::exchange(serial_, 0);
    const std::uint64_t bytes = std::exchange(bytes_, 0);
    ReplyBudget& b = budget();
    std::lock_guard<std::mutex> guard(b.mutex);
    // The process count drops even when the connection's entry was already removed.
    b.reserved -= releasable("pending reply bytes", b.reserved, bytes);
    auto it = b.connections.find(serial);
    if (it == b.connections.end()) return;
    it->second.reserved -= releasable("pending reply bytes of a connection", it->second.reserved, bytes);
    // The entry stays only while the connection is live and has a logged refusal, which keeps the
    // refusal from being logged again.
    if (it->second.reserved == 0 && (it->second.gone || !it->second.refusalLogged)) b.connections.erase(it);
}

void setReplyByteBounds(std::uint64_t perConnection, std::uint64_t processWide) {
    ReplyBudget& b = budget();
    std::lock_guard<std::mutex> guard(b.mutex);
    b.perConnection = perConnection;
    b.processWide = processWide;
}

std::uint64_t reservedReplyBytes() {
    ReplyBudget& b = budget();
    std::lock_guard<std::mutex> guard(b.mutex);
    return b.reserved;
}

std::uint64_t reservedReplyBytesOf(const ConnectionRef& ref) {
    ReplyBudget& b = budget();
    std::lock_guard<std::mutex> guard(b.mutex);
    auto it = b.connections.find(ref.serial);
    return it == b.connections.end() ? 0 : it->second.reserved;
}

void forgetReplyBudgetOf(const ConnectionRef& ref) {
    ReplyBudget& b = budget();
    std::lock_guard<std::mutex> guard(b.mutex);
    auto it = b.connections.find(ref.serial);
    if (it == b.connections.end()) return;
    // An entry still holding bytes stays, marked gone, so the outstanding reservations can still
    // subtract from it.
    if (it->second.reserved == 0) {
        b.connections.erase(it);
    } else {
        it->second.gone = true;
    }
}

}  // namespace tavlink
