#pragma once
// What a listener does when accept fails: out of descriptors (EMFILE,
// ENFILE) or memory the listening socket stays readable, so the listener
// pauses, longer while it lasts, and logs it at most once a minute; other
// failures are logged each time.
#include <chrono>

#include "runtime/limits.h"
#include "runtime/log_throttle.h"

namespace tavlink {

class AcceptBackoff {
public:
    // Logs the failure ("Error %d accepting a new socket, %s") and returns
    // how long to pause before the next accept.
    std::chrono::milliseconds failed(int error);
    // The same for a listener with a text of its own: *logCount is how many
    // failures to report now (0: none).
    std::chrono::milliseconds failed(int error, unsigned* logCount);
    void succeeded() { pause_ = kFirstPause; }

    static constexpr std::chrono::milliseconds kFirstPause{50};
    static constexpr std::chrono::milliseconds kLongestPause{1000};

private:
    std::chrono::milliseconds pause_ = kFirstPause;
    LogThrottle throttle_{LogThrottle::oncePer(kRefusalLogPeriod, kRefusalLogKeys)};
};

}  // namespace tavlink
