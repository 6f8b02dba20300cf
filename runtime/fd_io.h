#pragma once
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace tavlink {

// Writes every byte, retrying short writes and EINTR. Async-signal-safe.
inline bool writeAll(int fd, const void* data, std::size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = ::write(fd, p, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace tavlink
