#pragma once
// Lets a message that a peer can cause over and over be logged at most once
// per period, carrying how often it happened since the last time it was.
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace tavlink {

class LogThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit LogThrottle(Clock::duration period = std::chrono::minutes(1), std::size_t maxKeys = 256)
        : period_(period), maxKeys_(maxKeys) {}

    // Counts one occurrence for the key; returns the number to log (this one
    // included) when the key's period has passed, else 0. Past maxKeys keys
    // the unknown ones share one entry, so the table stays bounded.
    unsigned occurred(const std::string& key);

private:
    struct Entry {
        Clock::time_point lastLogged;
        unsigned pending = 0;
    };
    void pruneLocked(Clock::time_point now);

    Clock::duration period_;
    std::size_t maxKeys_;
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

}  // namespace tavlink
