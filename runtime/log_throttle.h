#pragma once
// What a peer can make the daemon log over and over is throttled per source
// (a connection, or a peer's source as connection_source.h defines it) and message: the first lines of a
// window are written, the rest are counted instead, and one line tells how
// many there were. The logger throttles the lines of the source the calling
// thread logs for (LogSourceScope) and writes the summary when the window
// ends; while the flood lasts the windows double and only their summaries
// are written, so a peer that keeps it up adds one line now and then. A
// window with nothing held back ends the flood. What is pending is written
// when the log is closed. A caller that words its own count (the
// accept side) asks occurred() instead and logs the number it returns.
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/limits.h"

namespace tavlink {

// Whom a line is about: a connection, a peer's source, or none.
class LogSource {
public:
    LogSource() = default;
    static LogSource connection(std::uint16_t connectionId);
    // The peer's source, never its single address: the addresses of one
    // IPv6 /64 share their lines' throttle as they share their connection limits.
    static LogSource peer(const sockaddr_storage& address);
    // A source's key as connectionSourceKey writes it, for a caller holding it already.
    static LogSource address(std::string_view sourceKey);

    bool none() const { return connection_ == 0 && address_[0] == '\0'; }
    std::uint16_t connectionId() const { return connection_; }
    // Empty unless made from a peer or its source's key.
    const char* addressText() const { return address_; }
    bool operator==(const LogSource& other) const;

private:
    static constexpr std::size_t kAddressText = 48;  // an IPv6 text or a /64's key, with its NUL
    std::uint32_t hash_ = 0;
    std::uint16_t connection_ = 0;
    char address_[kAddressText] = {};
};

// The source on whose behalf the calling thread logs, for the lifetime of the
// scope (none: such lines are never throttled). Scopes nest.
class LogSourceScope {
public:
    explicit LogSourceScope(std::uint16_t connectionId);
    explicit LogSourceScope(const LogSource& source);
    ~LogSourceScope();
    LogSourceScope(const LogSourceScope&) = delete;
    LogSourceScope& operator=(const LogSourceScope&) = delete;

private:
    LogSource previous_;
};
const LogSource& currentLogSource();

// A bounded table: its entries are allocated once, so throttling never
// allocates. Thread-safe.
class LogThrottle {
public:
    using Clock = std::chrono::steady_clock;
    struct Policy {
        unsigned linesPerWindow = kLogLinesPerWindow;
        Clock::duration firstWindow = kLogFirstWindow;
        Clock::duration longestWindow = kLogLongestWindow;
        // Past it, new messages of a source share one entry, and when even
        // that finds no room, every source shares the last one.
        std::size_t maxEntries = kLogThrottleEntries;
    };
    // Once per period, with the count: what the accept side asks.
    static Policy oncePer(Clock::duration period, std::size_t maxEntries);

    LogThrottle() : LogThrottle(Policy{}) {}
    explicit LogThrottle(Policy policy);

    enum class Verdict {
        Write,
        Suppress,
        // Suppress, and hand the line's text to keep() for the summary.
        SuppressFirst,
    };
    // `what` tells the messages of a source apart (the logger passes the format).
    Verdict admit(const LogSource& source, std::uintptr_t what, int level, Clock::time_point now);
    void keep(const LogSource& source, std::uintptr_t what, const char* text);

    struct Summary {
        LogSource source;
        int level = 0;
        unsigned repeated = 0;
        std::string text;  // the first line not written
    };
    // The summaries of windows that ended by now; forgets quiet entries.
    // Called before every admit, so the table never holds stale entries for long.
    std::vector<Summary> takeDue(Clock::time_point now);
    // The summaries of every window with lines held back, ended or not.
    std::vector<Summary> takeAll();

    // For a caller that logs the count itself: how many to report now (this
    // one included) once the key's window has passed, else 0.
    unsigned occurred(const LogSource& source, std::uintptr_t what = 0, Clock::time_point now = Clock::now());

    std::size_t entryCount() const;

private:
    struct Key {
        LogSource source;
        std::uintptr_t what = 0;
        bool used = false;
    };
    struct Entry {
        Clock::time_point windowStart;
        Clock::duration window{};
        unsigned written = 0;
        unsigned suppressed = 0;
        int level = 0;
        std::string firstSuppressed;  // its capacity reserved up front
    };
    // Under mutex_. The entry's index, made when missing (the shared ones when full).
    std::size_t slotFor(const LogSource& source, std::uintptr_t what, Clock::time_point now);
    std::size_t find(const LogSource& source, std::uintptr_t what) const;
    void forgetQuietLocked(Clock::time_point now);
    Clock::time_point dueAt(const Entry& entry) const;
    // Starts a new window when the last one is over and held nothing back.
    void renewLocked(Entry& entry, Clock::time_point now);

    static constexpr std::uintptr_t kAnyMessage = 0;
    const Policy policy_;
    mutable std::mutex mutex_;
    // Searched in place: the last entry is the shared one of last resort.
    std::vector<Key> keys_;
    std::vector<Entry> entries_;
    std::size_t used_ = 0;
    Clock::time_point nextDue_ = Clock::time_point::max();
};

}  // namespace tavlink
