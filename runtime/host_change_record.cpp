/*
 * Keeps one process-wide list of host changes in memory and mirrors it to a text file. Each note
 * or forget call edits the list under one mutex and, when that changed something, rewrites the
 * whole file through a temporary file and rename. The file holds a versioned header line, one line
 * per item and an "end" line, and parseHostChanges checks each field against the bounds the note
 * calls apply. openHostChangeRecord sets the file path; before it, and after
 * removeHostChangeRecord or resetHostChangeRecord, changes stay in memory only.
 */
#include "runtime/host_change_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <utility>

#include "runtime/fd_io.h"
#include "runtime/logger.h"
#include "runtime/text_helpers.h"
#include "runtime/unique_fd.h"

namespace tavlink {
namespace {

// Followed by the version and a newline: with kRecordVersion 1 the first line is "tavlinkd host
// changes 1".
constexpr std::string_view kRecordHeader = "tavlinkd host changes ";
constexpr unsigned kRecordVersion = 1;
constexpr std::string_view kRecordEnd = "end";
constexpr const char* kRecordFileName = "host-changes";
// Far above what a host's devices, ports and nodes make; a larger file is not ours.
constexpr std::size_t kRecordMax = 64 * 1024;
// Bounds shared by the parser and the note calls: serial length, node path length, sysfs name
// length, and the highest port number accepted (ports start at 1).
constexpr std::size_t kRecordSerialMax = 127;
constexpr std::size_t kRecordNodePathMax = 1023;
constexpr std::size_t kRecordNameMax = 31;
constexpr unsigned kRecordPortMax = 255;

// Accepts 1 to most ASCII digits; leading zeros pass, so "007" is accepted.
bool recordDigits(std::string_view text, std::size_t most) {
    return !text.empty() && text.size() <= most &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Accepts printable ASCII, space included; an empty string passes.
bool recordPrintable(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// Takes at most ten digits, then checks against most. Example: "4294967296" is held exactly in 64
// bits and refused when most is 0xffffffff.
std::optional<unsigned long> recordDecimal(std::string_view text, unsigned long most) {
    if (!recordDigits(text, 10)) return std::nullopt;
    // Ten digits pass 32 bits: counted in 64 so a 32-bit build never wraps.
    std::uint64_t value = 0;
    for (char c : text) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > most) return std::nullopt;
    return static_cast<unsigned long>(value);
}

// Exactly four characters, each with a non-negative hexDigitValue; any other length or character
// refuses the text.
std::optional<std::uint16_t> recordHex4(std::string_view text) {
    if (text.size() != 4) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        int digit = hexDigitValue(c);
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<unsigned>(digit);
    }
    return static_cast<std::uint16_t>(value);
}

// An absolute path without "." or ".." components, empty components or control characters.
bool isRecordableNodePath(std::string_view path) {
    // The trailing-slash check keeps the last component of the walk from ever being empty.
    // Example: "/dev/bus/usb/001/002" passes; "/dev//x" fails on an empty part and "/dev/.." fails
    // on "..".
    if (path.size() < 2 || path.size() > kRecordNodePathMax || path.front() != '/' || path.back() == '/') return false;
    if (!recordPrintable(path)) return false;
    std::size_t start = 1;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                                   : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

// Splits off the first space-separated word of rest.
std::string_view recordWord(std::string_view& rest) {
    // "a b c" returns "a" and leaves "b c". Without a space, the whole text is returned and rest
    // becomes empty; two spaces in a row yield an empty word.
    std::size_t space = rest.find(' ');
    std::string_view first = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    return first;
}

// Line form: NAME VVVV:PPPP CONFIG SERIAL, where the serial is everything after the third word and
// may be empty or hold spaces. Example: "1-3.1 1234:abcd 1 AB 12" gives name 1-3.1, vendor 0x1234,
// product 0xabcd, configuration 1 and serial "AB 12".
bool parseRecordDevice(std::string_view rest, HostChanges& out) {
    RecordedDevice device;
    device.name = std::string(recordWord(rest));
    std::string_view ids = recordWord(rest);
    std::optional<unsigned long> configuration = recordDecimal(recordWord(rest), 255);
    if (!isRecordableDeviceName(device.name) || ids.size() != 9 || ids[4] != ':' || !configuration) return false;
    std::optional<std::uint16_t> vendor = recordHex4(ids.substr(0, 4));
    std::optional<std::uint16_t> product = recordHex4(ids.substr(5));
    if (!vendor || !product || rest.size() > kRecordSerialMax || !recordPrintable(rest)) return false;
    device.vendorId = *vendor;
    device.productId = *product;
    device.configuration = static_cast<unsigned>(*configuration);
    device.serial = std::string(rest);
    out.devices.push_back(std::move(device));
    return true;
}

bool parseRecordLine(std::string_view line, HostChanges& out) {
    std::string_view rest = line;
    std::string_view kind = recordWord(rest);
    // Stores the character '0' or '1' as written, not its numeric value.
    if (kind == "autoprobe") {
        if (rest != "0" && rest != "1") return false;
        out.autoprobe = rest.front();
        return true;
    }
    if (kind == "usbfs_memory_mb") {
        // Assigned even when the number is refused, but the false result makes the whole parse
        // Damaged, which discards it.
        out.usbfsMemoryMb = recordDecimal(rest, 0xffffffffUL);
        return out.usbfsMemoryMb.has_value();
    }
    // Repeated lines are not refused here: a second autoprobe line overwrites the first, and a
    // device, port or node line is appended again.
    if (kind == "device") return parseRecordDevice(rest, out);
    if (kind == "port") {
        std::string hub(recordWord(rest));
        std::optional<unsigned long> port = recordDecimal(rest, kRecordPortMax);
        if (!isRecordableHubName(hub) || !port || *port == 0) return false;
        out.ports.push_back({std::move(hub), static_cast<unsigned>(*port)});
        return true;
    }
    // The node path is the whole rest of the line, so a path holding spaces is kept.
    if (kind == "node") {
        if (!isRecordableNodePath(rest)) return false;
        out.nodes.emplace_back(rest);
        return true;
    }
    return false;
}

// The lock guards all three fields. lastWriteFailed limits write errors to one log line per run of
// failures.
struct Record {
    std::mutex lock;  // taken alone; the file is written under it
    HostChanges changes;
    std::string path;  // empty: memory only
    bool lastWriteFailed = false;
};

Record& theRecord() {
    static Record instance;
    return instance;
}

bool syncDirectoryOf(const std::string& path) {
    // Takes the text before the last '/': "/state/host-changes" gives "/state", and a file
    // directly under the root gives "", which opens "/". Syncing the directory makes the rename or
    // unlink durable.
    std::string directory = path.substr(0, path.rfind('/'));
    UniqueFd dir(::open(directory.empty() ? "/" : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir && ::fsync(dir.get()) == 0;
}

// Temporary file, fsync, rename, fsync of the directory: a crash leaves the old record or the new one.
bool writeRecordFile(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".new";
    // O_NOFOLLOW refuses a symlink at the temporary name. fchmod enforces 0600 when the file
    // already existed or the umask narrowed the creation mode.
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return false;
    bool ok = ::fchmod(fd.get(), 0600) == 0 && writeAll(fd.get(), text.data(), text.size()) && ::fsync(fd.get()) == 0;
    // Closed before the rename.
    fd.reset();
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        // Kept across unlink so that writeLocked logs the error of the step that failed.
        int e = errno;
        ::unlink(temporary.c_str());
        errno = e;
        return false;
    }
    return syncDirectoryOf(path);
}

void writeLocked(Record& r) {
    // With no path the record is memory only: nothing is written and lastWriteFailed is left as
    // is.
    if (r.path.empty()) return;
    if (writeRecordFile(r.path, formatHostChanges(r.changes))) {
        r.lastWriteFailed = false;
        return;
    }
    int e = errno;
    // Once per run of failures: the change goes ahead, a crash just cannot be repaired.
    if (!r.lastWriteFailed) logError("Error %d writing the host change record %s, %s", e, r.path.c_str(), strerror(e));
    r.lastWriteFailed = true;
}

// Applies the change; the file is written when it changed anything.
void changeRecord(const std::function<bool(HostChanges&)>& apply) {
    // apply reports whether it changed anything. The lock is held through the write, so writes
    // reach the file in the order of the changes, and each one holds every earlier change.
    Record& r = theRecord();
    std::lock_guard<std::mutex> guard(r.lock);
    if (apply(r.changes)) writeLocked(r);
}

// Reads 4 KiB at a time and stops once more than kRecordMax bytes are held, so an oversized file
// costs at most one buffer beyond the bound. parseHostChanges refuses it after checking its
// header.
std::optional<std::string> readRecordFile(const std::string& path, int& error) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        error = errno;
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            return std::nullopt;
        }
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
        // One byte past the bound tells a record that is too large.
        if (text.size() > kRecordMax) return text;
    }
}

void logIgnored(const std::string& path, RecordParse parse) {
    switch (parse) {
        case RecordParse::Torn:
            logWarning("Ignoring the host change record %s: it ends before its last line", path.c_str());
            break;
        case RecordParse::Damaged:
            logWarning("Ignoring the host change record %s: it holds a line this daemon does not write", path.c_str());
            break;
        case RecordParse::Foreign:
            logWarning("Ignoring %s: it is not a host change record", path.c_str());
            break;
        case RecordParse::Newer:
            logWarning("Ignoring the host change record %s: a newer version of the daemon wrote it", path.c_str());
            break;
        case RecordParse::Ok:
            break;
    }
}

}  // namespace

bool HostChanges::empty() const {
    // True only when nothing at all is listed.
    return !autoprobe && !usbfsMemoryMb && devices.empty() && ports.empty() && nodes.empty();
}

// Form: a bus of 1 to 3 digits, '-', then dot-separated port numbers of 1 to 3 digits each.
// "1-3.1" passes; "1-", "1-3..1" and "usb1" fail.
bool isRecordableDeviceName(std::string_view name) {
    if (name.empty() || name.size() > kRecordNameMax) return false;
    std::size_t dash = name.find('-');
    if (dash == std::string_view::npos || !recordDigits(name.substr(0, dash), 3)) return false;
    std::string_view rest = name.substr(dash + 1);
    for (;;) {
        std::size_t dot = rest.find('.');
        if (!recordDigits(rest.substr(0, dot), 3)) return false;
        if (dot == std::string_view::npos) return true;
        rest = rest.substr(dot + 1);
    }
}

bool isRecordableHubName(std::string_view name) {
    // "usb" must be followed by 1 to 3 digits: "usb1" passes and "usb" alone fails. Any other hub
    // must be a device name such as "1-4".
    if (name.substr(0, 3) == "usb") return recordDigits(name.substr(3), 3);
    return isRecordableDeviceName(name);
}

// Writes the header, autoprobe, usbfs, devices, ports, nodes and then end, one newline-terminated
// line each. IDs are four lowercase hex digits: 0x1234 and 0xabcd become "1234:abcd".
std::string formatHostChanges(const HostChanges& changes) {
    std::string text = std::string(kRecordHeader) + std::to_string(kRecordVersion) + "\n";
    if (changes.autoprobe) text += std::string("autoprobe ") + *changes.autoprobe + "\n";
    if (changes.usbfsMemoryMb) text += "usbfs_memory_mb " + std::to_string(*changes.usbfsMemoryMb) + "\n";
    for (const RecordedDevice& device : changes.devices) {
        char ids[16];
        std::snprintf(ids, sizeof(ids), "%04x:%04x", device.vendorId, device.productId);
        text += "device " + device.name + " " + ids + " " + std::to_string(device.configuration) + " " +
                device.serial + "\n";
    }
    for (const RecordedPort& port : changes.ports) text += "port " + port.hub + " " + std::to_string(port.port) + "\n";
    for (const std::string& node : changes.nodes) text += "node " + node + "\n";
    text += std::string(kRecordEnd) + "\n";
    return text;
}

// out is cleared first and set only on Ok. Foreign: the header text or a digits-only version above
// 0 is missing. Newer: the version is above ours, whatever the size. Damaged: the text is
// oversized, holds an unknown or invalid line, or has bytes after "end". Torn: the header or a
// line lacks its newline, or "end" never comes. Example: "tavlinkd host changes 1\nend\n" is Ok
// and empty.
RecordParse parseHostChanges(std::string_view text, HostChanges& out) {
    out = HostChanges{};
    std::size_t headerEnd = text.find('\n');
    std::string_view header = text.substr(0, headerEnd);
    if (header.substr(0, kRecordHeader.size()) != kRecordHeader) return RecordParse::Foreign;
    std::optional<unsigned long> version = recordDecimal(header.substr(kRecordHeader.size()), 0xffffffffUL);
    if (!version || *version == 0) return RecordParse::Foreign;
    if (*version > kRecordVersion) return RecordParse::Newer;
    if (text.size() > kRecordMax) return RecordParse::Damaged;
    if (headerEnd == std::string_view::npos) return RecordParse::Torn;
    std::string_view body = text.substr(headerEnd + 1);
    HostChanges read;
    while (!body.empty()) {
        std::size_t newline = body.find('\n');
        if (newline == std::string_view::npos) return RecordParse::Torn;
        std::string_view line = body.substr(0, newline);
        body = body.substr(newline + 1);
        if (line == kRecordEnd) {
            if (!body.empty()) return RecordParse::Damaged;
            out = std::move(read);
            return RecordParse::Ok;
        }
        if (!parseRecordLine(line, read)) return RecordParse::Damaged;
    }
    return RecordParse::Torn;
}

HostChanges openHostChangeRecord(const std::string& directory) {
    // Joins the directory and file name with one '/': "/var/lib/x" and "/var/lib/x/" both give
    // "/var/lib/x/host-changes".
    const std::string path = (directory.empty() || directory.back() != '/' ? directory + "/" : directory) + kRecordFileName;
    HostChanges leftover;
    int error = 0;
    std::optional<std::string> text = readRecordFile(path, error);
    // A missing file is not logged. On any other read error the file is neither used nor
    // rewritten.
    if (!text && error != ENOENT) {
        logWarning("Error %d reading the host change record %s, %s", error, path.c_str(), strerror(error));
    } else if (text) {
        RecordParse parse = parseHostChanges(*text, leftover);
        if (parse != RecordParse::Ok) {
            logIgnored(path, parse);
            leftover = HostChanges{};
        }
    }
    Record& r = theRecord();
    std::lock_guard<std::mutex> guard(r.lock);
    r.path = path;
    r.changes = leftover;
    r.lastWriteFailed = false;
    // A record that could not be used is not kept for the next run either.
    if (text && leftover.empty()) writeLocked(r);
    return leftover;
}

// Keeps the first value found: noteAutoprobe('1') followed by noteAutoprobe('0') keeps '1', and
// the second call writes nothing.
void noteAutoprobe(char found) {
    changeRecord([found](HostChanges& c) {
        if (c.autoprobe) return false;
        c.autoprobe = found;
        return true;
    });
}

void noteUsbfsMemory(unsigned long found) {
    changeRecord([found](HostChanges& c) {
        if (c.usbfsMemoryMb) return false;
        c.usbfsMemoryMb = found;
        return true;
    });
}

// A device is refused only for a bad name; a serial that is too long or not printable is cleared
// instead. Entries match on name alone, so a second note for the same name keeps the first entry.
void noteDevice(RecordedDevice device) {
    if (!isRecordableDeviceName(device.name)) return;
    if (device.serial.size() > kRecordSerialMax || !recordPrintable(device.serial)) device.serial.clear();
    changeRecord([&device](HostChanges& c) {
        for (const RecordedDevice& listed : c.devices) {
            if (listed.name == device.name) return false;
        }
        c.devices.push_back(std::move(device));
        return true;
    });
}

void notePort(RecordedPort port) {
    // Takes the same 1 to 255 port range the parser accepts.
    if (!isRecordableHubName(port.hub) || port.port == 0 || port.port > kRecordPortMax) return;
    changeRecord([&port](HostChanges& c) {
        if (std::find(c.ports.begin(), c.ports.end(), port) != c.ports.end()) return false;
        c.ports.push_back(std::move(port));
        return true;
    });
}

void noteNode(std::string path) {
    if (!isRecordableNodePath(path)) return;
    changeRecord([&path](HostChanges& c) {
        if (std::find(c.nodes.begin(), c.nodes.end(), path) != c.nodes.end()) return false;
        c.nodes.push_back(std::move(path));
        return true;
    });
}

void forgetAutoprobe() {
    // std::exchange yields the previous value, so the file is written only when something was
    // there.
    changeRecord([](HostChanges& c) { return std::exchange(c.autoprobe, std::nullopt).has_value(); });
}

void forgetUsbfsMemory() {
    changeRecord([](HostChanges& c) { return std::exchange(c.usbfsMemoryMb, std::nullopt).has_value(); });
}

void forgetDevice(std::string_view name) {
    changeRecord([name](HostChanges& c) {
        // Removes every entry with that name; the record is written when at least one went.
        return std::erase_if(c.devices, [name](const RecordedDevice& d) { return d.name == name; }) > 0;
    });
}

void forgetPort(const RecordedPort& port) {
    changeRecord([&port](HostChanges& c) { return std::erase(c.ports, port) > 0; });
}

void forgetNode(std::string_view path) {
    changeRecord([path](HostChanges& c) { return std::erase(c.nodes, std::string(path)) > 0; });
}

HostChanges recordedHostChanges() {
    Record& r = theRecord();
    std::lock_guard<std::mutex> guard(r.lock);
    // Returns a copy, taken under the lock.
    return r.changes;
}

void removeHostChangeRecord() {
    Record& r = theRecord();
    std::lock_guard<std::mutex> guard(r.lock);
    if (r.path.empty()) return;
    // A file that is already gone counts as removed. The path is cleared on both branches, so
    // later changes stay in memory only.
    if (::unlink(r.path.c_str()) == 0 || errno == ENOENT) {
        syncDirectoryOf(r.path);
    } else {
        int e = errno;
        logError("Error %d removing the host change record %s, %s", e, r.path.c_str(), strerror(e));
    }
    r.path.clear();
}

void resetHostChangeRecord() {
    // The file is left untouched; only the in-memory state is cleared.
    Record& r = theRecord();
    std::lock_guard<std::mutex> guard(r.lock);
    r.path.clear();
    r.changes = HostChanges{};
    r.lastWriteFailed = false;
}

}  // namespace tavlink
