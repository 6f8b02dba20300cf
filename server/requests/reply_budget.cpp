#include "server/requests/reply_budget.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "net/reply_memory.h"
#include "runtime/limits.h"
#include "runtime/logger.h"

namespace tavlink {
namespace {

struct ConnectionBudget {
    std::uint64_t reserved = 0;
    bool refusalLogged = false;
};

struct ReplyBudget {
    std::mutex mutex;
    std::uint64_t perConnection = kDefaultConnectionReplyBytes;
    std::uint64_t processWide = defaultProcessReplyBytes();
    std::uint64_t reserved = 0;
    std::map<std::uint16_t, ConnectionBudget> connections;
};

ReplyBudget& budget() {
    static ReplyBudget instance;
    return instance;
}

}  // namespace

std::uint64_t defaultProcessReplyBytes() {
    // The same share of the queued-reply budget as one connection's pending
    // bound is of its queued-reply bound: the refusal comes before any close.
    const std::uint64_t budget = defaultReplyMemoryBudget();
    return std::max(budget * kDefaultConnectionReplyBytes / kSendBacklogLimit, kDefaultConnectionReplyBytes);
}

std::unique_ptr<ReplyReservation> reserveReplyBytes(std::uint16_t connectionId, std::uint64_t bytes) {
    ReplyBudget& b = budget();
    std::lock_guard<std::mutex> guard(b.mutex);
    ConnectionBudget& connection = b.connections[connectionId];
    if (connection.reserved + bytes > b.perConnection || b.reserved + bytes > b.processWide) {
        if (!connection.refusalLogged) {
            connection.refusalLogged = true;
            logWarning("Refusing device requests of connection %u beyond %llu pending reply bytes "
                       "(%llu held by it, %llu by all)",
                       connectionId, static_cast<unsigned long long>(std::min(b.perConnection, b.processWide)),
                       static_cast<unsigned long long>(connection.reserved),
                       static_cast<unsigned long long>(b.reserved));
        }
        return nullptr;
    }
    connection.reserved += bytes;
    b.reserved += bytes;
    return std::make_unique<ReplyReservation>(connectionId, bytes);
}

ReplyReservation::~ReplyReservation() {
    ReplyBudget& b = budget();
    std::lock_guard<std::mutex> guard(b.mutex);
    b.reserved -= bytes_;
    auto it = b.connections.find(connectionId_);
    if (it == b.connections.end()) return;
    it->second.reserved -= std::min(it->second.reserved, bytes_);
    if (it->second.reserved == 0 && !it->second.refusalLogged) b.connections.erase(it);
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

std::uint64_t reservedReplyBytesOf(std::uint16_t connectionId) {
    ReplyBudget& b = budget();
    std::lock_guard<std::mutex> guard(b.mutex);
    auto it = b.connections.find(connectionId);
    return it == b.connections.end() ? 0 : it->second.reserved;
}

void forgetReplyBudgetOf(std::uint16_t connectionId) {
    ReplyBudget& b = budget();
    std::lock_guard<std::mutex> guard(b.mutex);
    auto it = b.connections.find(connectionId);
    if (it != b.connections.end() && it->second.reserved == 0) {
        b.connections.erase(it);
    } else if (it != b.connections.end()) {
        it->second.refusalLogged = false;
    }
}

}  // namespace tavlink
