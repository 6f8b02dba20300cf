#include "runtime/log_throttle.h"

namespace tavlink {

void LogThrottle::pruneLocked(Clock::time_point now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (now - it->second.lastLogged >= period_) {
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

unsigned LogThrottle::occurred(const std::string& key) {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        if (entries_.size() >= maxKeys_) pruneLocked(now);
        const std::string slot = entries_.size() >= maxKeys_ ? std::string() : key;
        it = entries_.find(slot);
        if (it == entries_.end()) {
            it = entries_.emplace(slot, Entry{}).first;
            it->second.lastLogged = now - period_;
        }
    }
    Entry& entry = it->second;
    ++entry.pending;
    if (now - entry.lastLogged < period_) return 0;
    unsigned count = entry.pending;
    entry.pending = 0;
    entry.lastLogged = now;
    return count;
}

}  // namespace tavlink
