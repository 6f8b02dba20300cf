/*
 * Reads the kernel's sysfs and uevent data about USB devices and turns it into values the rest of
 * the USB layer uses: device addresses and ports from names, uevent values, speeds, serials and
 * node paths. File access goes through readWholeFile, which readSysfsFile and readDeviceSerial
 * wrap and which classifies the result as Ok, OpenFailed or Empty. Relative paths are joined below
 * the platform's sys, proc or dev roots, and most paths and texts are truncated to fixed maxima.
 */
#include "usb/sysfs_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "runtime/logger.h"
#include "runtime/platform_paths.h"
#include "runtime/unique_fd.h"

namespace tavlink {
namespace {

constexpr std::size_t kUeventValueMax = 127;
constexpr std::size_t kSysfsFileMax = 1023;
constexpr std::size_t kPathMax = 254;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::string cut(std::string text, std::size_t max) {
    if (text.size() > max) text.resize(max);
    return text;
}

}  // namespace

// Non-digits are skipped and reading stops at the 16th digit, which keeps the value within long
// long; "3-10.2" gives 3102.
std::uint32_t deviceAddressFromName(std::string_view sysfsName) {
    long long value = 0;
    int digits = 0;
    for (char c : sysfsName) {
        if (!isDigit(c)) continue;
        if (digits == 15) break;
        value = value * 10 + (c - '0');
        ++digits;
    }
    if (value > INT_MAX) value = INT_MAX;
    return static_cast<std::uint32_t>(value);
}

// A path with no slash is returned whole; a trailing slash yields an empty component.
std::string_view lastPathComponent(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::uint32_t deviceAddressFromPath(std::string_view path) { return deviceAddressFromName(lastPathComponent(path)); }

// A match after a newline is searched for first, and only when there is none is the start of the
// text compared with "KEY="; for "TYPE=9/0/3\nBUSNUM=001", TYPE gives "9/0/3".
std::optional<std::string> getUeventValue(std::string_view uevent, std::string_view key) {
    std::string needle = "\n";
    needle.append(key);
    needle += '=';
    std::size_t start;
    std::size_t hit = uevent.find(needle);
    if (hit != std::string_view::npos) {
        start = hit + needle.size();
    } else if (uevent.substr(0, needle.size() - 1) == std::string_view(needle).substr(1)) {
        start = needle.size() - 1;
    } else {
        return std::nullopt;
    }
    std::size_t end = uevent.find('\n', start);
    std::string_view value = uevent.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    return cut(std::string(value), kUeventValueMax);
}

// A plain prefix comparison with the sys root, so any path that starts with the root's characters
// counts as a sysfs path.
bool isSysfsPath(std::string_view path) {
    const std::string& root = platform::roots().sys;
    return path.substr(0, root.size()) == root;
}

std::string sysfsFullPath(std::string_view path) {
    return isSysfsPath(path) ? std::string(path) : platform::sysPath(path);
}

// out is cleared first, so callers see an empty string on OpenFailed. EINTR is retried; bytes read
// before a later error still return Ok.
FileRead readWholeFile(const std::string& path, std::string& out, std::size_t maxBytes) {
    out.clear();
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return FileRead::OpenFailed;
    out.resize(maxBytes);
    std::size_t have = 0;
    int lastErrno = 0;
    while (have < maxBytes) {
        ssize_t n = ::read(fd.get(), out.data() + have, maxBytes - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            lastErrno = errno;
            break;
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    out.resize(have);
    if (have == 0) {
        // errno is 0 here when the file opened but was already at end of file.
        errno = lastErrno;
        return FileRead::Empty;
    }
    return FileRead::Ok;
}

// The path is cut to 254 characters for the open, while logs show the uncut path.
std::optional<std::string> readSysfsFile(std::string_view dir, std::string_view name, bool report) {
    std::string path = isSysfsPath(dir) ? std::string(dir) + "/" + std::string(name)
                                        : platform::sysPath(std::string(dir) + "/" + std::string(name));
    std::string content;
    switch (readWholeFile(cut(path, kPathMax), content, kSysfsFileMax)) {
        case FileRead::Ok:
            return content;
        case FileRead::OpenFailed:
            if (report) {
                int e = errno;
                logError("Error %d opening device file '%s', %s", e, path.c_str(), strerror(e));
            }
            return std::nullopt;
        case FileRead::Empty:
            if (report) {
                int e = errno;
                logError("Error %d loading device file '%s', %s", e, path.c_str(), strerror(e));
            }
            return std::nullopt;
    }
    return std::nullopt;
}

std::string firstLine(std::string_view text) {
    std::size_t end = text.find('\n');
    std::string line(text.substr(0, end));
    // Attribute texts are NUL-terminated strings; anything after a NUL is not text.
    std::size_t nul = line.find('\0');
    if (nul != std::string::npos) line.resize(nul);
    return line;
}

// "usb1" root hubs pass, interface names such as "1-1:1.0" fail, and "1-1" passes; a path is
// judged by its last component.
bool isUsbDeviceName(std::string_view name) {
    if (name.empty() || name.front() == '.') return false;
    if (name.substr(0, 3) == "usb") return true;
    std::size_t slash = name.rfind('/');
    std::string_view tail = slash == std::string_view::npos ? name : name.substr(slash + 1);
    if (tail.find(':') != std::string_view::npos) return false;
    return !tail.empty() && isDigit(tail.front());
}

// Like isUsbDeviceName, but for bare directory entries, so the colon and digit tests apply to the
// whole entry.
bool isUsbDeviceEntry(std::string_view entry) {
    if (entry.empty() || entry.front() == '.') return false;
    if (entry.substr(0, 3) == "usb") return true;
    return entry.find(':') == std::string_view::npos && isDigit(entry.front());
}

// DEVICE is preferred to DEVNAME. An absolute or existing value is kept as it is; otherwise the
// proc root and then the dev root are tried, e.g. "bus/usb/001/002" below dev, and failing both,
// the raw value is returned.
std::optional<std::string> ueventDevicePath(std::string_view uevent) {
    std::optional<std::string> value = getUeventValue(uevent, "DEVICE");
    if (!value) value = getUeventValue(uevent, "DEVNAME");
    if (!value) {
        logWarning("Finding device path, neither DEVICE nor DEVNAME are available");
        return std::nullopt;
    }
    if ((!value->empty() && value->front() == '/') || exists(*value)) return value;
    std::string underProc = cut(platform::procPath(*value), kPathMax);
    if (exists(underProc)) return underProc;
    std::string underDev = cut(platform::devPath(*value), kPathMax);
    if (exists(underDev)) return underDev;
    return value;
}

// Copied so that strtol gets a NUL-terminated string; leading non-numeric text gives 0.
long decimalValue(std::string_view text) {
    std::string copy(text);
    return std::strtol(copy.c_str(), nullptr, 10);
}

// any is true when strtol consumed at least one character, so "zz" gives 0 with any false.
long hexValue(std::string_view text, bool* any) {
    std::string copy(text);
    char* end = nullptr;
    long value = std::strtol(copy.c_str(), &end, 16);
    if (any) *any = end != copy.c_str();
    return value;
}

std::uint8_t speedFromText(const std::string& text) {
    if (text == "1.5") return 0;
    if (text == "12") return 1;
    if (text == "480") return 2;
    return 3;
}

// "1-1.4" gives 4 from the last dot of the leaf, "1-2" gives 2 from the last dash of the whole
// path, and "usb1" gives 0; the cast keeps the low 8 bits.
std::uint8_t portFromPath(const std::string& path) {
    std::string_view leaf = lastPathComponent(path);
    std::size_t dot = leaf.rfind('.');
    if (dot != std::string_view::npos) return static_cast<std::uint8_t>(decimalValue(leaf.substr(dot + 1)));
    std::size_t dash = path.rfind('-');
    if (dash != std::string::npos) return static_cast<std::uint8_t>(decimalValue(std::string_view(path).substr(dash + 1)));
    return 0;
}

std::string readDeviceSerial(const std::string& path) {
    constexpr std::size_t kDeviceSerialMax = 127;
    std::string serial;
    // Any outcome other than Ok, including a missing serial attribute, gives "".
    if (readWholeFile(sysfsFullPath(path) + "/serial", serial, kDeviceSerialMax) != FileRead::Ok) return "";
    std::size_t cut = serial.find_first_of(std::string_view("\n\0", 2));
    if (cut != std::string::npos) serial.resize(cut);
    return serial;
}

}  // namespace tavlink
