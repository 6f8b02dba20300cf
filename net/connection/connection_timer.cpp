#include "net/connection/connection_timer.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "net/connection/connection_list.h"
#include "net/connection/connection_lookup.h"
#include "net/connection/connection_owner.h"
#include "net/connection/connection_removal.h"
#include "net/connection/connection_sending.h"
#include "net/memory/frame_body_cache.h"
#include "net/memory/heap_give_back.h"
#include "net/memory/memory_ledger.h"
#include "net/wire/message_types.h"
#include "runtime/config_store.h"
#include "runtime/log_throttle.h"
#include "runtime/logger.h"
#include "runtime/heap_memory.h"
#include "runtime/server_state.h"

namespace tavlink {
namespace {

// Removals begun before the first of them is finished.
constexpr std::size_t kRemovalBatch = 64;

MessagePtr buildPing() {
    auto ping = ProtocolMessage::create(kMsgPing, 4);
    ProtocolMessage::writeLe32(ping->payload(), static_cast<std::uint32_t>(std::time(nullptr)));
    return ping;
}

}  // namespace

ConnectionTimer& connectionTimer() {
    static ConnectionTimer timer;
    return timer;
}

void waitForConnectionWatchers() { connectionTimer().stop(); }

int pingIntervalSetting() { return std::clamp(getConfigInt("PingInterval", 4), 1, 3600); }

int clampPingTimeout(int seconds) { return std::clamp(seconds, 1, 86400); }

void ConnectionTimer::add(std::uint16_t connectionId, std::uint64_t serial, int pingIntervalSeconds) {
    const std::int64_t now = monotonicMillis();
    const int intervalMs = pingIntervalSeconds * 1000;
    push(Entry{std::min<std::int64_t>(now + intervalMs, now + kHelloDeadlineMs), now + intervalMs, connectionId,
               serial, intervalMs});
}

void ConnectionTimer::streamEnded(std::uint16_t connectionId, std::uint64_t serial, const char* reason) {
    const std::int64_t now = monotonicMillis();
    Entry entry{now, now + kEndedGraceMs, connectionId, serial, 0};
    entry.ended = true;
    entry.endReason = reason;
    push(entry);
}

void ConnectionTimer::push(const Entry& entry) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!running_) {
        stopping_ = false;
        remover_.start("", [this] { removerThread(); });
        timer_.start("", [this] { timerThread(); });
        running_ = true;
    }
    const bool earliest = heap_.empty() || entry.due < heap_.top().due;
    heap_.push(entry);
    if (earliest) wake_.notify_one();
}

void ConnectionTimer::stop() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!running_) return;
        stopping_ = true;
        wake_.notify_one();
    }
    timer_.join();
    timedOut_.pushStop();
    remover_.join();
    std::lock_guard<std::mutex> guard(mutex_);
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
            frameBodyCache().releaseIdle(now);
            // Outside the timer's lock: the count takes the connection list's.
            lock.unlock();
            if (giveBack_.due(countedMemory(connectionCount()), now)) giveBackFreeHeap();
            lock.lock();
            if (stopping_) break;
            // Woken by a new first entry or the stop; at least once a second.
            std::int64_t wait = heap_.empty() ? 1000 : std::min<std::int64_t>(heap_.top().due - now, 1000);
            wake_.wait_for(lock, std::chrono::milliseconds(wait));
            continue;
        }
        lock.unlock();
        for (auto it = due.begin(); it != due.end();) {
            it = visit(*it, now) ? it + 1 : due.erase(it);
        }
        lock.lock();
        for (const Entry& entry : due) heap_.push(entry);
        due.clear();
    }
}

bool ConnectionTimer::visit(Entry& entry, std::int64_t now) {
    if (entry.ended) return visitEnded(entry, now);
    std::int64_t lastActivity = 0;
    std::int64_t helloDue = 0;  // 0 once the client said hello
    bool live = false;
    LogSource peer;
    withConnection(entry.id, [&](Connection& connection) {
        if (connection.serial != entry.serial || connection.closing) return;
        live = true;
        peer = connection.logSource;
        lastActivity = connection.lastActivity.load(std::memory_order_relaxed);
        if (!connection.helloSeen.load(std::memory_order_relaxed)) helloDue = connection.createdAt + kHelloDeadlineMs;
    });
    if (!live) return false;
    const std::uint64_t key = entry.serial << 16 | entry.id;
    if (helloDue != 0 && now >= helloDue) {
        LogSourceScope from(peer);
        logInfo("Connection %u sent no hello within %lld seconds", entry.id,
                static_cast<long long>(kHelloDeadlineMs / 1000));
        timedOut_.push(Removal{key, "timeout"});
        return false;
    }
    // Whole seconds of the clock, as a once-a-second check would see them.
    const std::int64_t timeoutSeconds = runSettings().pingTimeout;
    if (now / 1000 - lastActivity / 1000 > timeoutSeconds) {
        timedOut_.push(Removal{key, "timeout"});
        return false;
    }
    if (now >= entry.nextPing) {
        sendToConnection(ConnectionRef{entry.id, entry.serial}, buildPing());
        entry.nextPing += entry.intervalMs;
        // After a stall the pings go on from now instead of catching up.
        if (entry.nextPing <= now) entry.nextPing = now + entry.intervalMs;
    }
    std::int64_t due = std::min(entry.nextPing, (lastActivity / 1000 + timeoutSeconds + 1) * 1000);
    if (helloDue != 0) due = std::min(due, helloDue);
    entry.due = std::max(now + 1, due);
    return true;
}

// How often an ended stream is looked at while its last replies go out.
constexpr std::int64_t kEndedPollMs = 20;

bool ConnectionTimer::visitEnded(Entry& entry, std::int64_t now) {
    bool live = false, writesNoMore = false, repliesOut = false;
    withConnection(entry.id, [&](Connection& connection) {
        if (connection.serial != entry.serial || connection.closing) return;
        live = true;
        // A connection closed for what it queued writes nothing more.
        writesNoMore = connection.backlogExceeded || connection.txEnded;
        // Every request handled, nothing going on for one, every answer sent.
        repliesOut = connection.rxUnhandled.load(std::memory_order_acquire) == 0 &&
                     connection.workInFlight->load(std::memory_order_acquire) == 0 &&
                     connection.replyMemory->held() == 0 && connection.forwardMemory->held() == 0;
    });
    if (!live) return false;
    // Device requests answer through their completions: asked outside the list lock.
    if (!writesNoMore && repliesOut && connectionAnswersPending(ConnectionRef{entry.id, entry.serial})) repliesOut = false;
    repliesOut = repliesOut || writesNoMore;
    if (repliesOut || now >= entry.nextPing) {
        timedOut_.push(Removal{entry.serial << 16 | entry.id, entry.endReason});
        return false;
    }
    entry.due = std::min(entry.nextPing, now + kEndedPollMs);
    return true;
}

// Removals that are due together are begun together, then finished: the
// threads of all of them end at once while the owner takes the next, so
// connections closed in a flood go as fast as they are closed, not one
// thread's wake-up after another.
void ConnectionTimer::removerThread() {
    std::vector<Removal> batch;
    std::vector<std::uint16_t> begun;
    bool stopping = false;
    while (!stopping) {
        batch.push_back(timedOut_.pop());
        while (batch.size() < kRemovalBatch && !timedOut_.empty()) batch.push_back(timedOut_.pop());
        for (const Removal& item : batch) {
            if (item.key == 0) {
                stopping = true;
                break;
            }
            const auto id = static_cast<std::uint16_t>(item.key & 0xffff);
            const std::uint64_t serial = item.key >> 16;
            bool same = false;
            withConnection(id, [&](Connection& connection) { same = connection.serial == serial; });
            if (same && beginRemovalThroughOwner(id, item.reason)) begun.push_back(id);
        }
        for (std::uint16_t id : begun) finishConnectionRemoval(id);
        batch.clear();
        begun.clear();
    }
}

}  // namespace tavlink
