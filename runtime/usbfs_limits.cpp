/*
 * Checks and adjusts usbcore's usbfs memory limit through sysfs. raiseUsbfsMemoryLimit reads
 * usbfs_memory_mb and parses it. When the value is below 64, it records the old value in the host
 * change record before writing 64. restoreUsbfsMemoryLimit later writes the recorded value back
 * and removes it from the record. usbfsNeedsElevation tests the permission bits of device 001 on
 * bus 001.
 */
#include "runtime/usbfs_limits.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "runtime/host_change_record.h"
#include "runtime/logger.h"
#include "runtime/platform_paths.h"
#include "runtime/text_helpers.h"
#include "runtime/unique_fd.h"

namespace tavlink {
namespace {

constexpr const char* kUsbfsMemoryFile = "module/usbcore/parameters/usbfs_memory_mb";
// The fixed path used in log lines, whichever directory platform::sysPath maps the file to.
constexpr const char* kUsbfsMemoryShown = "/sys/module/usbcore/parameters/usbfs_memory_mb";

bool writeUsbfsMemoryLimit(const std::string& path, unsigned long megabytes) {
    char value[24];
    // The limit as decimal text without a newline. Any unsigned long fits in the 24-byte buffer.
    int length = std::snprintf(value, sizeof(value), "%lu", megabytes);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!fd) {
        int e = errno;
        logError("Error %d opening %s for write, %s", e, kUsbfsMemoryShown, strerror(e));
        return false;
    }
    // A short write counts as a failure, the same as an error.
    if (::write(fd.get(), value, static_cast<std::size_t>(length)) != length) {
        int e = errno;
        logError("Error %d writing %lu to %s, %s", e, megabytes, kUsbfsMemoryShown, strerror(e));
        return false;
    }
    return true;
}

}  // namespace

bool usbfsNeedsElevation() {
    struct stat info {};
    // Tries the /dev node first and then the /proc one. When neither can be stat-ed, elevation is
    // taken as needed.
    if (::stat(platform::devPath("bus/usb/001/001").c_str(), &info) != 0 &&
        ::stat(platform::procPath("bus/usb/001/001").c_str(), &info) != 0) {
        return true;
    }
    // Both the read and the write bit for others must be set. Mode 0664 gives true and 0666 gives
    // false.
    return (info.st_mode & (S_IROTH | S_IWOTH)) != (S_IROTH | S_IWOTH);
}

void raiseUsbfsMemoryLimit() {
    const std::string path = platform::sysPath(kUsbfsMemoryFile);
    const char* shown = kUsbfsMemoryShown;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        logError("Error %d opening %s for read, %s", e, shown, strerror(e));
        return;
    }
    char buffer[17] = {};
    // Reads at most 16 bytes into a zeroed 17-byte buffer. errno is saved before close can change
    // it.
    ssize_t n = ::read(fd, buffer, 16);
    int readErrno = errno;
    ::close(fd);
    if (n <= 0) {
        // An empty file (n == 0) is logged with error 0.
        int e = n < 0 ? readErrno : 0;
        logError("Error %d reading %s, %s, (%d)", e, shown, strerror(e), static_cast<int>(n));
        return;
    }
    std::string_view text(buffer, static_cast<std::size_t>(n));
    auto parsed = parseLeadingInteger(text);
    // Only trailing white space may follow the number; anything else is not a limit we understand.
    bool clean = parsed && text.substr(parsed->end).find_first_not_of(" \t\r\n") == std::string_view::npos;
    // A value beyond plus or minus 0xffffffff is refused, along with any text other than trailing
    // white space.
    if (!clean || parsed->value > 0xffffffffLL || parsed->value < -0xffffffffLL) {
        int e = EINVAL;
        logError("Error %d parsing %s, %s", e, shown, strerror(e));
        return;
    }
    // A limit of 64 or more is left as it is.
    if (parsed->value >= 64) return;
    // Listed before the write: a crash leaves the next start the value to set back.
    if (parsed->value >= 0) noteUsbfsMemory(static_cast<unsigned long>(parsed->value));
    writeUsbfsMemoryLimit(path, 64);
}

void restoreUsbfsMemoryLimit() {
    std::optional<unsigned long> found = recordedHostChanges().usbfsMemoryMb;
    if (!found) return;
    // The record is cleared even when the write fails, so a failed restore is not tried again.
    if (writeUsbfsMemoryLimit(platform::sysPath(kUsbfsMemoryFile), *found)) {
        logInfo("Set usbfs_memory_mb back to %lu", *found);
    }
    forgetUsbfsMemory();
}

}  // namespace tavlink
