#pragma once
// What a client makes the daemon log is throttled per client connection and
// message: a line whose format the same connection logs more than a few times
// in a window is counted instead of written, and one summary line tells how
// often it repeated. The window doubles while the flood lasts, so a client
// that keeps it up adds only a summary now and then.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavlink {

// The connection on whose behalf the calling thread logs, for the lifetime of
// the scope (0: none, such lines are never throttled). Scopes nest.
class LogSourceScope {
public:
    explicit LogSourceScope(std::uint16_t connectionId);
    ~LogSourceScope();
    LogSourceScope(const LogSourceScope&) = delete;
    LogSourceScope& operator=(const LogSourceScope&) = delete;

private:
    std::uint16_t previous_;
};
std::uint16_t currentLogSource();

// Not thread-safe: the logger calls it under its own lock. Its table is
// allocated once, so logging never allocates for it.
class RepeatedLineLimiter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr unsigned kLinesPerWindow = 5;
    static constexpr std::chrono::seconds kFirstWindow{1};
    static constexpr std::chrono::seconds kLongestWindow{64};
    // Past it, new messages of a connection share one entry, and when even
    // that finds no room, every connection shares the last one.
    static constexpr std::size_t kMaxEntries = 512;
    // Of the first line held back, what its summary quotes.
    static constexpr std::size_t kSummaryText = 160;

    RepeatedLineLimiter();

    enum class Verdict {
        Write,
        Suppress,
        // Suppress, and hand the line's text to keep() for the summary.
        SuppressFirst,
    };
    Verdict admit(std::uint16_t source, const char* format, int level, Clock::time_point now);
    void keep(std::uint16_t source, const char* format, const char* text);

    struct Summary {
        std::uint16_t source = 0;
        int level = 0;
        unsigned repeated = 0;
        std::string text;  // the first line not written
    };
    // The summaries of windows that ended by now; forgets quiet entries.
    // Called before every admit, so the table never holds stale entries for long.
    std::vector<Summary> takeDue(Clock::time_point now);
    std::size_t entryCount() const { return used_; }

private:
    struct Key {
        std::uint16_t source = 0;
        std::uintptr_t format = 0;
        bool used = false;
    };
    struct Entry {
        Clock::time_point windowStart;
        Clock::duration window = kFirstWindow;
        unsigned written = 0;
        unsigned suppressed = 0;
        int level = 0;
        std::string firstSuppressed;  // its capacity reserved up front
    };
    // The entry's index, made when missing (the shared ones when full).
    std::size_t slotFor(std::uint16_t source, const char* format);
    std::size_t find(std::uint16_t source, std::uintptr_t format) const;
    static Clock::time_point dueAt(const Entry& entry);

    // Searched in place: the last entry is the shared one of last resort.
    std::vector<Key> keys_;
    std::vector<Entry> entries_;
    std::size_t used_ = 0;
    Clock::time_point nextDue_ = Clock::time_point::max();
};

}  // namespace tavlink
