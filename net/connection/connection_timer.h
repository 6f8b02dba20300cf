#pragma once
// One process-wide timer for every connection's keep-alive: it sends the
// pings every PingInterval seconds and hands a connection silent for more
// than PingTimeout seconds to a single remover thread, which removes it
// through the connection owner. Entries sit in a heap ordered by when each
// connection next needs a look, so a tick costs only the connections due.
// It also removes a connection whose client has not said hello a few seconds
// after connecting, and one whose client ended its stream once what it asked
// for is answered and sent (or after a short grace, whichever comes first).
// On its idle ticks it gives freed memory back once a flood has drained.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <queue>
#include <vector>

#include "net/memory/heap_give_back.h"
#include "runtime/blocking_queue.h"
#include "runtime/limits.h"
#include "runtime/thread.h"

namespace tavlink {

class ConnectionTimer {
public:
    // A new connection; its first ping goes out pingIntervalSeconds from now.
    // Starts the timer's threads when they are not running.
    void add(std::uint16_t connectionId, std::uint64_t serial, int pingIntervalSeconds);
    // The connection's receiver has ended: nothing more will come from its client.
    // reason: what its removal says.
    void streamEnded(std::uint16_t connectionId, std::uint64_t serial, const char* reason = "timeout");
    // Ends both threads after a removal in progress; entries are dropped.
    void stop();

private:
    struct Entry {
        std::int64_t due;       // monotonicMillis when to look next
        std::int64_t nextPing;  // monotonicMillis of the next ping; for an ended stream, the end of its grace
        std::uint16_t id;
        std::uint64_t serial;
        int intervalMs;
        bool ended = false;  // watches an ended stream until its replies are out
        const char* endReason = "timeout";
        bool operator>(const Entry& other) const { return due > other.due; }
    };
    struct Removal {
        std::uint64_t key = 0;  // serial << 16 | id; 0 stops the remover
        const char* reason = nullptr;
    };
    using Heap = std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>>;

    void timerThread();
    // False when the entry is done with (connection gone or handed for removal).
    bool visit(Entry& entry, std::int64_t now);
    bool visitEnded(Entry& entry, std::int64_t now);
    void push(const Entry& entry);
    void removerThread();

    std::mutex mutex_;
    std::condition_variable wake_;
    Heap heap_;
    bool running_ = false;
    bool stopping_ = false;
    Thread timer_;
    Thread remover_;
    BlockingQueue<Removal> timedOut_;
    HeapGiveBack giveBack_;  // only the timer thread
};

ConnectionTimer& connectionTimer();

// Stops the process-wide keep-alive timer and waits for a time-out removal
// it started; the timer starts again with the next connection.
void waitForConnectionWatchers();

int pingIntervalSetting();          // PingInterval, clamped to 1..3600
int clampPingTimeout(int seconds);  // PingTimeout, clamped to 1..86400

}  // namespace tavlink
