#pragma once
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace tavlink {

// Writes every byte, retrying short writes and EINTR; false on an error or a
// write that takes nothing. Async-signal-safe.
inline bool writeAll(int fd, const void* data, std::size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = ::write(fd, p, length);
        if (n < 0 && errno == EINTR) continue;
        // A file that takes nothing (a sysfs attribute can) would otherwise be retried for ever.
        if (n <= 0) return false;
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace tavlink
