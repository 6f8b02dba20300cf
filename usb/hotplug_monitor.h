#pragma once
// Follows USB device additions and removals: the monitor reads uevents from
// netlink and queues those that add or remove a USB device; the worker takes
// them one at a time.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "runtime/blocking_queue.h"
#include "runtime/thread.h"
#include "runtime/unique_fd.h"
#include "runtime/wake_event.h"
#include "usb/uevent_socket.h"

namespace tavlink {

struct HotplugEvent {
    std::string devicePath;  // the kernel's device path, beginning /devices/
    bool isAdd = false;
    // Messages were lost before this point: look at every device again. It
    // waits its turn behind the events received before the loss.
    bool rescan = false;
};

using HotplugQueue = BlockingQueue<std::unique_ptr<HotplugEvent>>;

// One datagram: the kernel form ("add@/devices/...") from the kernel itself,
// or with udevMode the udev daemon's form from root. Anything else, or a path
// that does not name a USB device, gives none.
std::optional<HotplugEvent> parseUeventMessage(std::span<const std::uint8_t> bytes, const UeventSender& sender,
                                               bool udevMode);

class HotplugMonitor {
public:
    // After the socket lost messages, a rescan item joins the queue.
    HotplugMonitor(HotplugQueue& queue, bool udevMode);
    ~HotplugMonitor();
    void start();
    void stop();  // at once: the stop event wakes the wait

private:
    void hotplugMonitorThread();
    void parseUeventMessages(UeventSocket& socket);

    HotplugQueue& queue_;
    bool udevMode_;
    std::atomic<bool> stop_{false};
    WakeEvent stopEvent_;
    Thread thread_;
};

// What the worker does with an event; filled in by the device layer.
class HotplugActions {
public:
    virtual ~HotplugActions() = default;
    virtual void deviceAdded(const std::string& devicePath) = 0;
    virtual void deviceRemoved(const std::string& devicePath) = 0;
    virtual void rescanDevices() = 0;
};

class HotplugWorker {
public:
    HotplugWorker(HotplugQueue& queue, HotplugActions& actions);
    ~HotplugWorker();
    void start();
    void stop();  // stop flag, stop item, join

private:
    void hotplugWorkerThread();

    HotplugQueue& queue_;
    HotplugActions& actions_;
    std::atomic<bool> stop_{false};
    Thread thread_;
};

}  // namespace tavlink
