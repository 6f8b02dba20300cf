#pragma once
// A descriptor that another thread makes readable to end a wait in poll (a
// stop, new work to look at). It stays readable until drained, so a wake
// that comes just before the wait is not lost: drain first, then look at
// what the wake is about, then wait.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "runtime/unique_fd.h"

namespace tavlink {

class WakeEvent {
public:
    WakeEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    // False when the process had no descriptor to spare: callers then look
    // at their flags on a timer.
    bool valid() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    void signal() const noexcept {
        const std::uint64_t one = 1;
        ssize_t ignored = ::write(fd_.get(), &one, sizeof(one));
        (void)ignored;
    }
    void drain() const noexcept {
        std::uint64_t pending = 0;
        while (::read(fd_.get(), &pending, sizeof(pending)) > 0) {
        }
    }
    // Until signalled or timeoutMs (-1: no limit) has passed; true when signalled.
    bool waitFor(int timeoutMs) const {
        pollfd entry{fd_.get(), POLLIN, 0};
        return ::poll(&entry, 1, timeoutMs) > 0;
    }

private:
    UniqueFd fd_;
};

}  // namespace tavlink
