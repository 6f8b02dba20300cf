#include "runtime/usbfs_limits.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/logger.h"
#include "runtime/platform_paths.h"
#include "runtime/text_helpers.h"

namespace tavlink {

bool usbfsNeedsElevation() {
    struct stat info {};
    if (::stat(platform::devPath("bus/usb/001/001").c_str(), &info) != 0 &&
        ::stat(platform::procPath("bus/usb/001/001").c_str(), &info) != 0) {
        return true;
    }
    return (info.st_mode & (S_IROTH | S_IWOTH)) != (S_IROTH | S_IWOTH);
}

void raiseUsbfsMemoryLimit() {
    const std::string path = platform::sysPath("module/usbcore/parameters/usbfs_memory_mb");
    const char* shown = "/sys/module/usbcore/parameters/usbfs_memory_mb";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        logError("Error %d opening %s for read, %s", e, shown, strerror(e));
        return;
    }
    char buffer[17] = {};
    ssize_t n = ::read(fd, buffer, 16);
    int readErrno = errno;
    ::close(fd);
    if (n <= 0) {
        int e = n < 0 ? readErrno : 0;
        logError("Error %d reading %s, %s, (%d)", e, shown, strerror(e), static_cast<int>(n));
        return;
    }
    std::string_view text(buffer, static_cast<std::size_t>(n));
    auto parsed = parseLeadingInteger(text);
    // Only trailing white space may follow the number; anything else is not a limit we understand.
    bool clean = parsed && text.substr(parsed->end).find_first_not_of(" \t\r\n") == std::string_view::npos;
    if (!clean || parsed->value > 0xffffffffLL || parsed->value < -0xffffffffLL) {
        int e = EINVAL;
        logError("Error %d parsing %s, %s", e, shown, strerror(e));
        return;
    }
    if (parsed->value >= 64) return;
    char value[16];
    int length = std::snprintf(value, sizeof(value), "%u", 64u);
    fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        logError("Error %d opening %s for write, %s", e, shown, strerror(e));
        return;
    }
    if (::write(fd, value, static_cast<std::size_t>(length)) != length) {
        int e = errno;
        logError("Error %d writing 64 to %s, %s", e, shown, strerror(e));
    }
    ::close(fd);
}

}  // namespace tavlink
