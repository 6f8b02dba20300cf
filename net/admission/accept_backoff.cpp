/*
 * Works out each accept failure's pause and how many times to log it. Only descriptor, buffer or
 * memory exhaustion makes the listener pause, and those are throttled per error code.
 */
#include "net/admission/accept_backoff.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "runtime/logger.h"

namespace tavlink {

std::chrono::milliseconds AcceptBackoff::failed(int error, unsigned* logCount) {
    const bool exhausted = error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
    if (!exhausted) {
        *logCount = 1;
        return std::chrono::milliseconds(0);
    }
    *logCount = throttle_.occurred(LogSource{}, static_cast<std::uintptr_t>(error));
    // Returns the current pause and doubles the next one: 50, 100, 200, 400, 800, then 1000 ms
    // until succeeded resets it.
    std::chrono::milliseconds pause = pause_;
    pause_ = std::min(pause_ * 2, kLongestPause);
    return pause;
}

std::chrono::milliseconds AcceptBackoff::failed(int error) {
    unsigned count = 0;
    std::chrono::milliseconds pause = failed(error, &count);
    if (count == 1) {
        logError("Error %d accepting a new socket, %s", error, strerror(error));
    } else if (count > 1) {
        logError("Error %d accepting a new socket, %s (%u times in the last minute)", error, strerror(error), count);
    }
    return pause;
}

}  // namespace tavlink
