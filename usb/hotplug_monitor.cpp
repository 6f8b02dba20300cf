/*
 * Watches the kernel's netlink uevents for USB devices being added or removed and hands them to a
 * worker thread through a queue. The monitor thread polls the socket and a stop event, accepts
 * only datagrams from the kernel or, in udev mode, from root's udev daemon, and pushes each parsed
 * add or remove as a HotplugEvent. When the socket reports lost messages, a rescan event is queued
 * in place of what was lost. The worker pops events one at a time and forwards each to
 * HotplugActions, so add, remove and rescan never run concurrently. Both threads stop through an
 * atomic flag together with a wake-up: the stop event for the monitor, a stop item for the worker.
 */
#include "usb/hotplug_monitor.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "runtime/logger.h"
#include "usb/sysfs_helpers.h"

namespace tavlink {
namespace {

// Compared with the big-endian word that follows the 8-byte prefix.
constexpr std::uint32_t kUdevMagic = 0xfeedcafe;
constexpr std::size_t kUdevHeaderMinimum = 40;  // prefix, magic, header size, property offset and length...

// Text of a NUL- or end-terminated string starting at offset, within the bytes.
std::string_view stringAt(std::span<const std::uint8_t> bytes, std::size_t offset) {
    // An offset at or past the end gives an empty view, which callers treat as a missing field.
    if (offset >= bytes.size()) return {};
    const char* start = reinterpret_cast<const char*>(bytes.data() + offset);
    std::size_t limit = bytes.size() - offset;
    return std::string_view(start, strnlen(start, limit));
}

// Bytes offset to offset+3 with the highest first; callers keep the offset inside the bytes
// already checked.
std::uint32_t readBigEndian32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(bytes[offset]) << 24 | static_cast<std::uint32_t>(bytes[offset + 1]) << 16 |
           static_cast<std::uint32_t>(bytes[offset + 2]) << 8 | bytes[offset + 3];
}

// Only the first line counts: "add@/devices/.../usb1/1-2" gives the path "/devices/.../usb1/1-2"
// with isAdd set, while "change@..." and any other action give none.
std::optional<HotplugEvent> parseKernelForm(std::span<const std::uint8_t> bytes) {
    std::string_view line = stringAt(bytes, 0);
    line = line.substr(0, line.find('\n'));
    HotplugEvent event;
    if (line.starts_with("remove@")) {
        event.devicePath = std::string(line.substr(7));
    } else if (line.starts_with("add@")) {
        event.devicePath = std::string(line.substr(4));
        event.isAdd = true;
    } else {
        return std::nullopt;
    }
    return event;
}

// The prefix, magic and property offset must all be present; the offset at byte 16 is read in host
// byte order, unlike the magic.
std::optional<HotplugEvent> parseUdevForm(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kUdevHeaderMinimum) return std::nullopt;
    if (std::memcmp(bytes.data(), "libudev", 8) != 0) return std::nullopt;
    if (readBigEndian32(bytes, 8) != kUdevMagic) return std::nullopt;
    std::uint32_t offset;
    std::memcpy(&offset, bytes.data() + 16, sizeof(offset));
    // The properties must begin after the header and inside the datagram, so stringAt below never
    // starts out of range.
    if (offset < kUdevHeaderMinimum || offset >= bytes.size()) return std::nullopt;
    std::string_view action = stringAt(bytes, offset);
    if (action.empty()) return std::nullopt;
    HotplugEvent event;
    if (action == "ACTION=add") {
        event.isAdd = true;
    } else if (action != "ACTION=remove") {
        return std::nullopt;
    }
    // The property right after ACTION's NUL must be DEVPATH, as in
    // "ACTION=add\0DEVPATH=/devices/...\0"; any other order is dropped.
    std::string_view second = stringAt(bytes, offset + action.size() + 1);
    if (!second.starts_with("DEVPATH=")) return std::nullopt;
    event.devicePath = std::string(second.substr(8));
    return event;
}

}  // namespace

std::optional<HotplugEvent> parseUeventMessage(std::span<const std::uint8_t> bytes, const UeventSender& sender,
                                               bool udevMode) {
    std::optional<HotplugEvent> event;
    // Only the kernel (port 0) or, with udev, root's udev daemon may say a device came or went.
    if (udevMode) {
        // In udev mode, the datagram must come to the udev group and carry credentials showing uid
        // 0.
        if (sender.groups != kUeventGroupUdev || !sender.hasCredentials || sender.uid != 0) return std::nullopt;
        event = parseUdevForm(bytes);
    } else {
        if (sender.portId != 0 || sender.groups != kUeventGroupKernel) return std::nullopt;
        event = parseKernelForm(bytes);
    }
    // Events for interfaces or non-USB paths are dropped here, so the queue holds only USB device
    // events.
    if (!event || !isUsbDeviceName(event->devicePath)) return std::nullopt;
    return event;
}

HotplugMonitor::HotplugMonitor(HotplugQueue& queue, bool udevMode) : queue_(queue), udevMode_(udevMode) {}

HotplugMonitor::~HotplugMonitor() { stop(); }

// The flag is cleared and any signal left over from an earlier stop is drained before the thread
// starts, so the new thread does not end at once.
void HotplugMonitor::start() {
    stop_.store(false, std::memory_order_release);
    stopEvent_.drain();
    thread_.start("hotplug", [this] { hotplugMonitorThread(); });
}

// The flag is set before the signal, so the woken thread sees it at the top of its loop.
void HotplugMonitor::stop() {
    stop_.store(true, std::memory_order_release);
    stopEvent_.signal();
    thread_.join();
}

// A socket that cannot be opened or bound ends the thread after logging; bindFailed tells the two
// cases apart.
void HotplugMonitor::hotplugMonitorThread() {
    bool bindFailed = false;
    auto socket = UeventSocket::open(udevMode_ ? kUeventGroupUdev : kUeventGroupKernel, &bindFailed);
    if (!socket) {
        int e = errno;
        if (bindFailed) {
            logError("Error %d binding netlink socket for monitoring kernel events, %s", e, strerror(e));
        } else {
            logError("Error %d opening netlink socket for monitoring kernel events, %s", e, strerror(e));
        }
        return;
    }
    // Without a stop event the flag is looked at every second.
    const int timeout = stopEvent_.valid() ? -1 : 1000;
    while (!stop_.load(std::memory_order_acquire)) {
        // The stop event's entry only wakes the poll; the loop condition then ends the thread. A
        // poll error other than EINTR ends the thread too.
        pollfd entries[2] = {{socket->fd(), POLLIN, 0}, {stopEvent_.fd(), POLLIN, 0}};
        int ready = ::poll(entries, 2, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (entries[0].revents != 0) parseUeventMessages(*socket);
    }
}

// Reads datagrams until the socket reports Empty or Error, so one wake-up drains every message
// waiting.
void HotplugMonitor::parseUeventMessages(UeventSocket& socket) {
    UeventDatagram datagram;
    while (true) {
        switch (socket.receive(datagram)) {
            case UeventReceive::Empty:
            case UeventReceive::Error:
                return;
            case UeventReceive::Overrun:
                // Lost messages may have been plugs or unplugs: look at the devices again.
                logWarning("Kernel event messages were lost, rescanning USB devices");
                // A rescan event has an empty path and goes behind the events already queued.
                queue_.push(std::make_unique<HotplugEvent>(HotplugEvent{"", false, true}));
                continue;
            case UeventReceive::Message:
                break;
        }
        if (auto event = parseUeventMessage(datagram.bytes, datagram.sender, udevMode_)) {
            queue_.push(std::make_unique<HotplugEvent>(std::move(*event)));
        }
    }
}

HotplugWorker::HotplugWorker(HotplugQueue& queue, HotplugActions& actions) : queue_(queue), actions_(actions) {}

HotplugWorker::~HotplugWorker() { stop(); }

void HotplugWorker::start() {
    stop_.store(false, std::memory_order_release);
    thread_.start("hotplugw", [this] { hotplugWorkerThread(); });
}

// Returns at once when the thread is not joinable, so a worker that was never started, or was
// already stopped, is fine to destroy.
void HotplugWorker::stop() {
    if (!thread_.joinable()) return;
    stop_.store(true, std::memory_order_release);
    queue_.pushStop();
    thread_.join();
}

// Events are handled strictly in queue order; a null item from pop ends the loop as well as the
// flag.
void HotplugWorker::hotplugWorkerThread() {
    while (!stop_.load(std::memory_order_acquire)) {
        std::unique_ptr<HotplugEvent> event = queue_.pop();
        if (!event) break;
        if (event->rescan) {
            actions_.rescanDevices();
        } else if (event->isAdd) {
            actions_.deviceAdded(event->devicePath);
        } else {
            actions_.deviceRemoved(event->devicePath);
        }
    }
}

}  // namespace tavlink
