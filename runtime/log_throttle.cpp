/*
 * Throttles log lines per source and message in a bounded table, guarded by one mutex. LogSource
 * names whom a line is about (a connection id or a source key), and a thread-local scope sets it
 * for the calling thread. The logger calls admit(), keep() and takeDue() as the lines come, and
 * takeAll() when the log is closed. occurred() serves callers that word their own count, using the
 * same table but its own window rule. The index policy_.maxEntries is the keyless last-resort
 * slot.
 */
#include "runtime/log_throttle.h"

#include <algorithm>
#include <cstring>

#include "runtime/connection_source.h"

namespace tavlink {
namespace {

// Default-constructed, so lines outside any scope have a source for which none() is true.
thread_local LogSource t_source;

// XORs the byte in, then multiplies, wrapping modulo 2^32.
std::uint32_t mix(std::uint32_t hash, unsigned char byte) { return (hash ^ byte) * 16777619u; }

}  // namespace

LogSource LogSource::connection(std::uint16_t connectionId) {
    LogSource source;
    source.connection_ = connectionId;
    // The id is mixed low byte then high byte. address_ stays empty, so a connection never equals
    // an address source.
    source.hash_ = mix(mix(2166136261u, connectionId & 0xff), connectionId >> 8);
    return source;
}

LogSource LogSource::peer(const sockaddr_storage& address) { return LogSource::address(connectionSourceKey(address)); }

LogSource LogSource::address(std::string_view sourceKey) {
    LogSource source;
    // Keys longer than 47 characters are cut to leave room for the NUL, so keys that agree in
    // their first 47 characters compare equal.
    const std::size_t length = std::min(sourceKey.size(), kAddressText - 1);
    std::memcpy(source.address_, sourceKey.data(), length);
    source.address_[length] = '\0';
    std::uint32_t hash = 2166136261u;
    for (std::size_t i = 0; i < length; ++i) hash = mix(hash, static_cast<unsigned char>(source.address_[i]));
    source.hash_ = hash;
    return source;
}

bool LogSource::operator==(const LogSource& other) const {
    // The hash rejects most mismatches cheaply; the id and text decide.
    return hash_ == other.hash_ && connection_ == other.connection_ && std::strcmp(address_, other.address_) == 0;
}

LogSourceScope::LogSourceScope(std::uint16_t connectionId) : LogSourceScope(LogSource::connection(connectionId)) {}

LogSourceScope::LogSourceScope(const LogSource& source) : previous_(t_source) { t_source = source; }

LogSourceScope::~LogSourceScope() { t_source = previous_; }

const LogSource& currentLogSource() { return t_source; }

LogThrottle::Policy LogThrottle::oncePer(Clock::duration period, std::size_t maxEntries) {
    // One line per window, with the first and longest windows equal, so windows never grow: every
    // window is one period long.
    return Policy{1, period, period, maxEntries};
}

LogThrottle::LogThrottle(Policy policy)
    : policy_(policy), keys_(policy.maxEntries + 1), entries_(policy.maxEntries + 1) {
    for (Entry& entry : entries_) entry.firstSuppressed.reserve(kLogSummaryText);
}

LogThrottle::Clock::time_point LogThrottle::dueAt(const Entry& entry) const {
    // A window with lines held back ends in a summary; a quiet entry is
    // forgotten once a whole window more has passed.
    return entry.windowStart + (entry.suppressed > 0 ? entry.window : 2 * entry.window);
}

std::size_t LogThrottle::find(const LogSource& source, std::uintptr_t what) const {
    for (std::size_t i = 0; i < policy_.maxEntries; ++i) {
        // `what` is compared first because it is cheaper than comparing LogSources.
        if (keys_[i].used && keys_[i].what == what && keys_[i].source == source) return i;
    }
    return policy_.maxEntries;
}

void LogThrottle::forgetQuietLocked(Clock::time_point now) {
    for (std::size_t i = 0; i < policy_.maxEntries; ++i) {
        const Entry& entry = entries_[i];
        // Frees every used keyed slot whose window plus one more has passed. This runs only when
        // the table is nearly full.
        if (keys_[i].used && now >= entry.windowStart + 2 * entry.window) {
            keys_[i].used = false;
            --used_;
        }
    }
}

std::size_t LogThrottle::slotFor(const LogSource& source, std::uintptr_t what, Clock::time_point now) {
    const std::size_t full = policy_.maxEntries;
    if (std::size_t i = find(source, what); i < full) return i;
    // Room is reclaimed before the free search, so a full table of quiet entries does not push new
    // messages into shared slots.
    if (used_ + 1 >= full) forgetQuietLocked(now);
    std::size_t free = full;
    for (std::size_t i = 0; i < full && free == full; ++i) {
        if (!keys_[i].used) free = i;
    }
    // The source's shared entry takes the last free place.
    if (used_ + 1 >= full) {
        if (std::size_t shared = find(source, kAnyMessage); shared < full) return shared;
        if (free == full) return full;
        keys_[free] = {source, kAnyMessage, true};
    } else {
        keys_[free] = {source, what, true};
    }
    ++used_;
    Entry& entry = entries_[free];
    entry.suppressed = 0;
    entry.written = 0;
    // A zero window makes renewLocked or occurred start a window at once.
    entry.window = Clock::duration::zero();  // the first look starts its first window
    entry.firstSuppressed.clear();
    return free;
}

void LogThrottle::renewLocked(Entry& entry, Clock::time_point now) {
    // A window that held lines back is left for takeDue to summarise and renew.
    if (entry.suppressed == 0 && now >= entry.windowStart + entry.window) {
        // New, or the last window held nothing back: the flood, if any, is over.
        entry.windowStart = now;
        entry.window = policy_.firstWindow;
        entry.written = 0;
        nextDue_ = std::min(nextDue_, dueAt(entry));
    }
}

LogThrottle::Verdict LogThrottle::admit(const LogSource& source, std::uintptr_t what, int level, Clock::time_point now) {
    std::lock_guard<std::mutex> guard(mutex_);
    // slotFor runs under the lock, because it can claim or free slots.
    Entry& entry = entries_[slotFor(source, what, now)];
    renewLocked(entry, now);
    if (entry.written < policy_.linesPerWindow) {
        ++entry.written;
        return Verdict::Write;
    }
    entry.level = level;
    if (++entry.suppressed > 1) return Verdict::Suppress;
    nextDue_ = std::min(nextDue_, dueAt(entry));
    return Verdict::SuppressFirst;
}

void LogThrottle::keep(const LogSource& source, std::uintptr_t what, const char* text) {
    std::lock_guard<std::mutex> guard(mutex_);
    // The current time only feeds slotFor's reclaiming; the window is not touched.
    Entry& entry = entries_[slotFor(source, what, Clock::now())];
    if (entry.firstSuppressed.empty()) entry.firstSuppressed.assign(text, ::strnlen(text, kLogSummaryText));
}

unsigned LogThrottle::occurred(const LogSource& source, std::uintptr_t what, Clock::time_point now) {
    std::lock_guard<std::mutex> guard(mutex_);
    Entry& entry = entries_[slotFor(source, what, now)];
    // Example with oncePer(10s): a call at 0 s returns 1 and opens a 10 s window. Calls at 3 s and
    // 5 s return 0 and raise suppressed to 2. A call at 12 s returns 3 and opens the next window.
    if (now >= entry.windowStart + entry.window) {
        // The window is over: this one is reported with those held back in it.
        const unsigned count = entry.suppressed + 1;
        entry.window = entry.suppressed > 0 ? std::min<Clock::duration>(2 * entry.window, policy_.longestWindow)
                                            : policy_.firstWindow;
        entry.windowStart = now;
        // This call counts as the new window's first written line.
        entry.written = 1;
        entry.suppressed = 0;
        return count;
    }
    if (entry.written < policy_.linesPerWindow) {
        ++entry.written;
        return 1;
    }
    ++entry.suppressed;
    return 0;
}

std::vector<LogThrottle::Summary> LogThrottle::takeDue(Clock::time_point now) {
    std::vector<Summary> due;
    std::lock_guard<std::mutex> guard(mutex_);
    if (now < nextDue_) return due;
    nextDue_ = Clock::time_point::max();
    const std::size_t full = policy_.maxEntries;
    for (std::size_t i = 0; i <= full; ++i) {
        Entry& entry = entries_[i];
        const bool listed = i == full || keys_[i].used;
        if (!listed) continue;
        if (entry.suppressed > 0 && now >= entry.windowStart + entry.window) {
            due.push_back({i == full ? LogSource{} : keys_[i].source, entry.level, entry.suppressed,
                           entry.firstSuppressed});
            // Still flooding: the next window is longer, and only counted.
            entry.windowStart = now;
            entry.window = std::min<Clock::duration>(2 * entry.window, policy_.longestWindow);
            // Setting written to the limit makes the longer window count every line. Only if it
            // ends with nothing held back does renewLocked reset the first window.
            entry.written = policy_.linesPerWindow;
            entry.suppressed = 0;
            entry.firstSuppressed.clear();
        } else if (i < full && entry.suppressed == 0 && now >= dueAt(entry)) {
            keys_[i].used = false;
            --used_;
            continue;
        }
        if (entry.suppressed > 0 || i < full) nextDue_ = std::min(nextDue_, dueAt(entry));
    }
    return due;
}

std::vector<LogThrottle::Summary> LogThrottle::takeAll() {
    std::vector<Summary> all;
    std::lock_guard<std::mutex> guard(mutex_);
    const std::size_t full = policy_.maxEntries;
    for (std::size_t i = 0; i <= full; ++i) {
        Entry& entry = entries_[i];
        // Windows are not renewed here, only their counts and text cleared, so the pending counts
        // are reported once when the log closes.
        if (entry.suppressed == 0 || (i < full && !keys_[i].used)) continue;
        all.push_back({i == full ? LogSource{} : keys_[i].source, entry.level, entry.suppressed, entry.firstSuppressed});
        entry.suppressed = 0;
        entry.firstSuppressed.clear();
    }
    return all;
}

std::size_t LogThrottle::entryCount() const {
    // The lock makes the count consistent with concurrent admits.
    std::lock_guard<std::mutex> guard(mutex_);
    return used_;
}

}  // namespace tavlink
