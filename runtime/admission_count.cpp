/*
 * Implements the admission count; every member takes lock_, and waitIdle polls running_ rather
 * than waiting on a signal.
 */
#include "runtime/admission_count.h"

#include <thread>

#include "runtime/accounting_check.h"

namespace tavlink {

// Closed is tested before Full, so after close() every call reports Closed even when there is
// room; with a limit of 0, an open count always answers Full.
AdmissionCount::Admission AdmissionCount::admit() {
    std::lock_guard<std::mutex> guard(lock_);
    if (closed_) return Admission::Closed;
    if (running_ >= limit_) return Admission::Full;
    ++running_;
    return Admission::Admitted;
}

void AdmissionCount::release() {
    std::lock_guard<std::mutex> guard(lock_);
    // releasable keeps running_ from wrapping below zero: a release at 0 aborts in checked builds
    // and leaves 0 otherwise.
    running_ -= releasable("admission count", running_, 1);
}

bool AdmissionCount::closed() const {
    std::lock_guard<std::mutex> guard(lock_);
    return closed_;
}

void AdmissionCount::close() {
    std::lock_guard<std::mutex> guard(lock_);
    closed_ = true;
}

std::size_t AdmissionCount::waitIdle(std::optional<std::chrono::milliseconds> deadline) {
    // With no deadline, end is never consulted; with 500 ms, for instance, the loop polls every 10
    // ms and returns the remaining count once end has passed.
    const auto end = std::chrono::steady_clock::now() + deadline.value_or(std::chrono::milliseconds(0));
    while (true) {
        std::size_t unfinished = 0;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Copied under the lock, which is dropped before sleeping so that admit and release
            // are not held up.
            unfinished = running_;
        }
        if (unfinished == 0 || (deadline && std::chrono::steady_clock::now() >= end)) return unfinished;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace tavlink
