/*
 * A process-wide timer pings each added connection and removes those that have been silent too
 * long. Entries sit in a heap ordered by due time. The timer thread takes out the due entries,
 * checks them without holding the lock, and puts back those still live. A timed-out connection is
 * packed with its serial into a queue. A remover thread takes it from there and disconnects it
 * through the owner. stop ends both threads and empties the heap, so a later add starts them
 * again.
 */
#include "net/connection_timer.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "net/connection_manager.h"
#include "net/connection_owner.h"
#include "net/message_types.h"
#include "runtime/server_state.h"

namespace tavlink {
namespace {

MessagePtr buildPing() {
    auto ping = ProtocolMessage::create(kMsgPing, 4);
    // The payload is 4 bytes: the wall clock's seconds, little-endian.
    ProtocolMessage::writeLe32(ping->payload(), static_cast<std::uint32_t>(std::time(nullptr)));
    return ping;
}

}  // namespace

ConnectionTimer& connectionTimer() {
    static ConnectionTimer timer;
    return timer;
}

void ConnectionTimer::add(std::uint16_t connectionId, std::uint64_t serial, int pingIntervalSeconds) {
    const std::int64_t now = monotonicMillis();
    const int intervalMs = pingIntervalSeconds * 1000;
    std::lock_guard<std::mutex> guard(mutex_);
    if (!running_) {
        stopping_ = false;
        remover_.start("", [this] { removerThread(); });
        timer_.start("", [this] { timerThread(); });
        running_ = true;
    }
    // The timer thread sleeps until the current first entry is due, so it only needs waking when
    // the new entry comes before it.
    const bool earliest = heap_.empty() || now + intervalMs < heap_.top().due;
    heap_.push(Entry{now + intervalMs, now + intervalMs, connectionId, serial, intervalMs});
    if (earliest) wake_.notify_one();
}

void ConnectionTimer::stop() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!running_) return;
        stopping_ = true;
        wake_.notify_one();
    }
    // The timer is joined first so that no timed-out item can be pushed behind the stop item.
    timer_.join();
    timedOut_.pushStop();
    remover_.join();
    std::lock_guard<std::mutex> guard(mutex_);
    // The heap is emptied because the entries' ids and serials are not checked again once the
    // threads restart.
    heap_ = Heap();
    running_ = false;
}

void ConnectionTimer::timerThread() {
    std::vector<Entry> due;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        const std::int64_t now = monotonicMillis();
        while (!heap_.empty() && heap_.top().due <= now) {
            due.push_back(heap_.top());
            heap_.pop();
        }
        if (due.empty()) {
            // Woken by a new first entry or the stop; at least once a second.
            std::int64_t wait = heap_.empty() ? 1000 : std::min<std::int64_t>(heap_.top().due - now, 1000);
            wake_.wait_for(lock, std::chrono::milliseconds(wait));
            continue;
        }
        lock.unlock();
        for (auto it = due.begin(); it != due.end();) {
            // An entry for which visit returns false is erased here and so never goes back into
            // the heap.
            it = visit(*it, now) ? it + 1 : due.erase(it);
        }
        lock.lock();
        for (const Entry& entry : due) heap_.push(entry);
        due.clear();
    }
}

bool ConnectionTimer::visit(Entry& entry, std::int64_t now) {
    std::int64_t lastActivity = 0;
    bool live = false;
    withConnection(entry.id, [&](Connection& connection) {
        // A different serial means the id now belongs to another connection. closing means its
        // removal has begun.
        if (connection.serial != entry.serial || connection.closing) return;
        live = true;
        lastActivity = connection.lastActivity.load(std::memory_order_relaxed);
    });
    if (!live) return false;
    // Whole seconds of the clock, as a once-a-second check would see them.
    const std::int64_t timeoutSeconds = runSettings().pingTimeout;
    // Example with a timeout of 7: now 12,900 ms and last activity 5,100 ms give 12 − 5 = 7, which
    // is not above 7, so the connection stays.
    if (now / 1000 - lastActivity / 1000 > timeoutSeconds) {
        timedOut_.push(entry.serial << 16 | entry.id);
        return false;
    }
    if (now >= entry.nextPing) {
        sendToConnection(entry.id, buildPing());
        entry.nextPing += entry.intervalMs;
        // After a stall the pings go on from now instead of catching up.
        if (entry.nextPing <= now) entry.nextPing = now + entry.intervalMs;
    }
    // This is the first whole second at which the check above fails. Continuing the example: (5 +
    // 7 + 1) × 1000 = 13,000, where 13 − 5 = 8 > 7.
    const std::int64_t timeoutDue = (lastActivity / 1000 + timeoutSeconds + 1) * 1000;
    entry.due = std::max(now + 1, std::min(entry.nextPing, timeoutDue));
    return true;
}

void ConnectionTimer::removerThread() {
    // The removal joins the connection's threads. It runs here so that the timer goes on visiting
    // other connections meanwhile. The loop ends on a zero item.
    while (std::uint64_t item = timedOut_.pop()) {
        const auto id = static_cast<std::uint16_t>(item & 0xffff);
        const std::uint64_t serial = item >> 16;
        bool same = false;
        // Between queueing and now the connection may have been removed and its id reused, so the
        // serial is checked again.
        withConnection(id, [&](Connection& connection) { same = connection.serial == serial; });
        if (same) disconnectClientSync(id, "timeout");
    }
}

}  // namespace tavlink
