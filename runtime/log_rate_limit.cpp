/*
 * Throttles log lines per connection and format address, using a fixed table of kMaxEntries keyed
 * slots plus one unkeyed slot of last resort. A thread-local scope records which connection the
 * calling thread logs for. For each line the caller asks admit(), passes the text to keep() on
 * SuppressFirst, and calls takeDue() to collect summaries. nextDue_ caches the earliest moment any
 * entry can need attention.
 */
#include "runtime/log_rate_limit.h"

#include <algorithm>
#include <cstring>

namespace tavlink {
namespace {

thread_local std::uint16_t t_source = 0;

}  // namespace

// Saving the outer value and restoring it in the destructor is what lets scopes nest.
LogSourceScope::LogSourceScope(std::uint16_t connectionId) : previous_(t_source) { t_source = connectionId; }

LogSourceScope::~LogSourceScope() { t_source = previous_; }

std::uint16_t currentLogSource() { return t_source; }

// Index kMaxEntries is the keyless slot that slotFor returns when nothing is free. Reserving the
// text buffers here keeps keep() from allocating, since it stores at most kSummaryText characters.
RepeatedLineLimiter::RepeatedLineLimiter() : keys_(kMaxEntries + 1), entries_(kMaxEntries + 1) {
    for (Entry& entry : entries_) entry.firstSuppressed.reserve(kSummaryText);
}

RepeatedLineLimiter::Clock::time_point RepeatedLineLimiter::dueAt(const Entry& entry) {
    // A window with lines held back ends in a summary; a quiet entry is
    // forgotten once a whole window more has passed.
    return entry.windowStart + (entry.suppressed > 0 ? entry.window : 2 * entry.window);
}

std::size_t RepeatedLineLimiter::find(std::uint16_t source, std::uintptr_t format) const {
    for (std::size_t i = 0; i < kMaxEntries; ++i) {
        if (keys_[i].used && keys_[i].source == source && keys_[i].format == format) return i;
    }
    return kMaxEntries;
}

std::size_t RepeatedLineLimiter::slotFor(std::uint16_t source, const char* format) {
    // The key is the format's address, not its text, so identical text at two addresses counts as
    // two messages.
    const auto formatKey = reinterpret_cast<std::uintptr_t>(format);
    if (std::size_t i = find(source, formatKey); i < kMaxEntries) return i;
    std::size_t free = kMaxEntries;
    for (std::size_t i = 0; i < kMaxEntries && free == kMaxEntries; ++i) {
        if (!keys_[i].used) free = i;
    }
    // The connection's shared entry takes the last free place.
    if (used_ + 1 >= kMaxEntries) {
        if (std::size_t shared = find(source, 0); shared < kMaxEntries) return shared;
        if (free == kMaxEntries) return kMaxEntries;
        keys_[free] = {source, 0, true};
    } else {
        keys_[free] = {source, formatKey, true};
    }
    ++used_;
    Entry& entry = entries_[free];
    entry.suppressed = 0;
    entry.written = 0;
    // A zero window makes admit's window check pass at once, whatever windowStart the reused slot
    // held.
    entry.window = Clock::duration::zero();  // admit starts its first window
    entry.firstSuppressed.clear();
    return free;
}

RepeatedLineLimiter::Verdict RepeatedLineLimiter::admit(std::uint16_t source, const char* format, int level,
                                                        Clock::time_point now) {
    Entry& entry = entries_[slotFor(source, format)];
    if (entry.suppressed == 0 && now >= entry.windowStart + entry.window) {
        // New, or the last window held nothing back: the flood, if any, is over.
        entry.windowStart = now;
        entry.window = kFirstWindow;
        entry.written = 0;
        nextDue_ = std::min(nextDue_, dueAt(entry));
    }
    // Example: seven lines within one second give five Writes, then SuppressFirst, then Suppress.
    // After that second ends, takeDue reports repeated 2.
    if (entry.written < kLinesPerWindow) {
        ++entry.written;
        return Verdict::Write;
    }
    entry.level = level;
    if (++entry.suppressed > 1) return Verdict::Suppress;
    nextDue_ = std::min(nextDue_, dueAt(entry));
    return Verdict::SuppressFirst;
}

void RepeatedLineLimiter::keep(std::uint16_t source, const char* format, const char* text) {
    Entry& entry = entries_[slotFor(source, format)];
    // strnlen keeps the copy within the reserved capacity. Later texts are ignored.
    if (entry.firstSuppressed.empty()) entry.firstSuppressed.assign(text, ::strnlen(text, kSummaryText));
}

std::vector<RepeatedLineLimiter::Summary> RepeatedLineLimiter::takeDue(Clock::time_point now) {
    std::vector<Summary> due;
    if (now < nextDue_) return due;
    nextDue_ = Clock::time_point::max();
    for (std::size_t i = 0; i <= kMaxEntries; ++i) {
        Entry& entry = entries_[i];
        const bool listed = i == kMaxEntries || keys_[i].used;
        if (!listed) continue;
        if (entry.suppressed > 0 && now >= entry.windowStart + entry.window) {
            due.push_back({i == kMaxEntries ? std::uint16_t{0} : keys_[i].source, entry.level, entry.suppressed,
                           entry.firstSuppressed});
            // Still flooding: the next window is longer.
            entry.windowStart = now;
            // While windows keep ending with lines held back, they grow 1, 2, 4 … up to 64
            // seconds. written returns to 0, so each new window again writes kLinesPerWindow
            // lines.
            entry.window = std::min<Clock::duration>(2 * entry.window, kLongestWindow);
            entry.written = 0;
            entry.suppressed = 0;
            entry.firstSuppressed.clear();
        } else if (i < kMaxEntries && entry.suppressed == 0 && now >= dueAt(entry)) {
            keys_[i].used = false;
            --used_;
            continue;
        }
        // nextDue_ is rebuilt from the survivors. The last-resort slot counts only while it holds
        // lines back.
        if (entry.suppressed > 0 || i < kMaxEntries) nextDue_ = std::min(nextDue_, dueAt(entry));
    }
    return due;
}

}  // namespace tavlink
