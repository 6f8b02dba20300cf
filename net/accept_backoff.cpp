/*
 * Decides how long to wait after accept fails. Resource-exhaustion errors are logged through a
 * throttle and get a pause that doubles each time. Any other error is logged every time and gets
 * no pause.
 */
#include "net/accept_backoff.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "runtime/logger.h"

namespace tavlink {

std::chrono::milliseconds AcceptBackoff::failed(int error) {
    const bool exhausted = error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
    if (!exhausted) {
        logError("Error %d accepting a new socket, %s", error, strerror(error));
        return std::chrono::milliseconds(0);
    }
    // A count of zero from the throttle skips the log, but the pause still grows.
    if (unsigned count = throttle_.occurred(std::to_string(error))) {
        if (count == 1) {
            logError("Error %d accepting a new socket, %s", error, strerror(error));
        } else {
            logError("Error %d accepting a new socket, %s (%u times in the last minute)", error, strerror(error),
                     count);
        }
    }
    // Returns the current pause and doubles the stored one up to kLongestPause. Nothing in this
    // method resets it.
    std::chrono::milliseconds pause = pause_;
    pause_ = std::min(pause_ * 2, kLongestPause);
    return pause;
}

}  // namespace tavlink
