#include "runtime/log_rate_limit.h"

#include <algorithm>

namespace tavlink {
namespace {

thread_local std::uint16_t t_source = 0;

}  // namespace

LogSourceScope::LogSourceScope(std::uint16_t connectionId) : previous_(t_source) { t_source = connectionId; }

LogSourceScope::~LogSourceScope() { t_source = previous_; }

std::uint16_t currentLogSource() { return t_source; }

RepeatedLineLimiter::Clock::time_point RepeatedLineLimiter::dueAt(const Entry& entry) {
    // A window with lines held back ends in a summary; a quiet entry is
    // forgotten once a whole window more has passed.
    return entry.windowStart + (entry.suppressed > 0 ? entry.window : 2 * entry.window);
}

RepeatedLineLimiter::Key RepeatedLineLimiter::keyFor(std::uint16_t source, const char* format) const {
    Key key{source, reinterpret_cast<std::uintptr_t>(format)};
    if (entries_.count(key) == 0 && entries_.size() >= kMaxEntries) {
        key = {source, 0};
        if (entries_.count(key) == 0 && entries_.size() >= 2 * kMaxEntries) key = {0, 0};
    }
    return key;
}

RepeatedLineLimiter::Verdict RepeatedLineLimiter::admit(std::uint16_t source, const char* format, int level,
                                                        Clock::time_point now) {
    auto [it, added] = entries_.try_emplace(keyFor(source, format));
    Entry& entry = it->second;
    if (added || (entry.suppressed == 0 && now >= entry.windowStart + entry.window)) {
        // The last window held nothing back: the flood, if any, is over.
        entry.windowStart = now;
        entry.window = kFirstWindow;
        entry.written = 0;
        nextDue_ = std::min(nextDue_, dueAt(entry));
    }
    if (entry.written < kLinesPerWindow) {
        ++entry.written;
        return Verdict::Write;
    }
    entry.level = level;
    if (++entry.suppressed > 1) return Verdict::Suppress;
    nextDue_ = std::min(nextDue_, dueAt(entry));
    return Verdict::SuppressFirst;
}

void RepeatedLineLimiter::keep(std::uint16_t source, const char* format, std::string text) {
    auto it = entries_.find(keyFor(source, format));
    if (it != entries_.end() && it->second.firstSuppressed.empty()) it->second.firstSuppressed = std::move(text);
}

std::vector<RepeatedLineLimiter::Summary> RepeatedLineLimiter::takeDue(Clock::time_point now) {
    std::vector<Summary> due;
    if (now < nextDue_) return due;
    nextDue_ = Clock::time_point::max();
    for (auto it = entries_.begin(); it != entries_.end();) {
        Entry& entry = it->second;
        if (entry.suppressed > 0 && now >= entry.windowStart + entry.window) {
            due.push_back({it->first.first, entry.level, entry.suppressed, std::move(entry.firstSuppressed)});
            // Still flooding: the next window is longer.
            entry.windowStart = now;
            entry.window = std::min<Clock::duration>(2 * entry.window, kLongestWindow);
            entry.written = 0;
            entry.suppressed = 0;
            entry.firstSuppressed.clear();
        } else if (entry.suppressed == 0 && now >= dueAt(entry)) {
            it = entries_.erase(it);
            continue;
        }
        nextDue_ = std::min(nextDue_, dueAt(entry));
        ++it;
    }
    return due;
}

}  // namespace tavlink
