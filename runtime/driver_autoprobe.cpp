/*
 * Reads and writes the single character of the USB drivers_autoprobe file, remembering the value
 * it held before the first switch. g_lock serialises every step, and g_saved keeps the first value
 * seen. The host change record holds the value to put back, so restoreDriversAutoprobe works from
 * the record, including one left by an earlier run.
 */
#include "runtime/driver_autoprobe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "runtime/host_change_record.h"
#include "runtime/logger.h"
#include "runtime/platform_paths.h"

namespace tavlink {
namespace {

std::mutex g_lock;
std::optional<char> g_saved;

// Nothing when the file cannot be opened or yields no byte.
std::optional<char> readCurrent() {
    int fd = ::open(platform::sysPath("bus/usb/drivers_autoprobe").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    ::close(fd);
    if (n != 1) return std::nullopt;
    return c;
}

int writeCharacter(char wanted) {
    int fd = ::open(platform::sysPath("bus/usb/drivers_autoprobe").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        logError("Error %d opening auto_probe failed, %s", e, strerror(e));
        return 0;
    }
    if (::write(fd, &wanted, 1) != 1) {
        int e = errno;
        logError("Error %d writing to auto_probe, %s", e, strerror(e));
        ::close(fd);
        return 0;
    }
    ::close(fd);
    return 1;
}

}  // namespace

void rememberSavedAutoprobe(char saved) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_saved) g_saved = saved;
}

int setDriversAutoprobe(char wanted) {
    std::lock_guard<std::mutex> guard(g_lock);
    auto current = readCurrent();
    // When the file already holds the wanted value, neither the record nor the file is touched.
    if (current && *current == wanted) return 1;
    if (!g_saved && current) g_saved = *current;
    // Listed before the switch, whoever asks for it: a crash leaves the next start the value to set back.
    if (g_saved) noteAutoprobe(*g_saved);
    return writeCharacter(wanted);
}

void restoreDriversAutoprobe() {
    std::lock_guard<std::mutex> guard(g_lock);
    std::optional<char> found = recordedHostChanges().autoprobe;
    if (!found) return;
    auto current = readCurrent();
    // Writes only when the file differs or cannot be read; a failed write keeps the record for a
    // later try.
    if (!current || *current != *found) {
        if (!writeCharacter(*found)) return;
        logInfo("Set drivers_autoprobe back to %c", *found);
    }
    forgetAutoprobe();
}

void forgetAutoprobeState() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_saved.reset();
    forgetAutoprobe();
}

}  // namespace tavlink
