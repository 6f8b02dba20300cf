#pragma once
// A USB device behind a simulated usbfs node that behaves as the kernel does:
// the same URB pointer comes back at reap time with its status, lengths and
// packet descriptors filled in; URBs complete when the test says so (or at
// once through a responder), discard completes them with -ENOENT, a stalled
// endpoint fails with -EPIPE until its halt is cleared, a bulk continuation is
// refused after a short or failed URB, a waiting reap returns what completed
// and then ENODEV once unplugged (EINTR when interrupted), and mmap hands out
// real anonymous memory.
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "usb/usbfs_file.h"

namespace tavlink::test {

class SimulatedUsbfsFile;

class SimulatedUsbDevice : public std::enable_shared_from_this<SimulatedUsbDevice> {
public:
    struct Call {
        unsigned long request;
        long value;  // interface, endpoint or configuration where the request has one, else 0
    };
    struct Completion {
        int status = 0;
        int actualLength = -1;  // -1: the whole buffer (the data stage for control)
        int startFrame = 0;     // isochronous
    };
    // Decides at submission; nullopt leaves the URB pending.
    using Responder = std::function<std::optional<Completion>(const usbdevfs_urb&)>;
    // Answers USBDEVFS_CONTROL as the ioctl does: bytes transferred, or -1 with errno.
    using ControlHandler = std::function<int(usbdevfs_ctrltransfer&)>;

    static std::shared_ptr<SimulatedUsbDevice> create() { return std::shared_ptr<SimulatedUsbDevice>(new SimulatedUsbDevice); }

    UsbfsHandle open();

    // The byte the device sends at offset i of an IN URB's data on endpoint ep.
    static std::uint8_t inByte(std::uint8_t endpoint, std::uint64_t offset) {
        return static_cast<std::uint8_t>(offset * 7 + endpoint + 1);
    }

    std::vector<usbdevfs_urb*> pending() const;
    bool waitPending(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Completes a pending URB. A short IN URB that asked for short-not-ok ends with -EREMOTEIO.
    void complete(usbdevfs_urb* urb, Completion completion);
    void complete(usbdevfs_urb* urb);
    void setResponder(Responder responder);
    // A responder under which every URB completes whole as it is submitted.
    void completeEverySubmission();
    // Without one, USBDEVFS_CONTROL fails with ENOTTY.
    void setControlHandler(ControlHandler handler);
    // Called with each request but reaps before the device handles it, on the
    // caller's thread and without the device's lock: it may wait for the test.
    using CallObserver = std::function<void(unsigned long request)>;
    void setCallObserver(CallObserver observer);
    // Ports claimed with USBDEVFS_CLAIM_PORT on this node (a hub's), until
    // released or until the last handle of the node closes.
    std::vector<unsigned> claimedPorts() const;
    void stallEndpoint(std::uint8_t endpoint);
    // Pending URBs are flushed last first with -ESHUTDOWN.
    void unplug();

    // The next `times` calls of request fail with error.
    void failNext(unsigned long request, int error, int times = 1);
    void setMmapError(int error);
    void setCapabilities(std::uint32_t capabilities);
    void setInterfaces(unsigned count, std::map<unsigned, std::string> drivers = {});

    std::vector<Call> calls() const;
    std::size_t callCount(unsigned long request) const;
    std::size_t submitted() const;
    // Reaps that waited (USBDEVFS_REAPURB) and reaps that did not (USBDEVFS_REAPURBNDELAY).
    std::size_t waitingReaps() const;
    // Until `count` reaps have waited; false when the timeout passed first.
    bool waitWaitingReaps(std::size_t count, std::chrono::milliseconds timeout) const;
    std::size_t immediateReaps() const;
    std::size_t mappings() const;
    int openFiles() const;

private:
    friend class SimulatedUsbfsFile;
    SimulatedUsbDevice() = default;

    int ioctl(unsigned long request, void* argument);
    int reap(SimulatedUsbfsFile& file, usbdevfs_urb** urb);
    void interruptReap(SimulatedUsbfsFile& file);
    void* mapMemory(std::size_t length);
    void closed();

    int submitLocked(usbdevfs_urb* urb);
    void completeLocked(usbdevfs_urb* urb, Completion completion);
    bool scriptedFailureLocked(unsigned long request);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<usbdevfs_urb*> pending_;
    std::deque<usbdevfs_urb*> completed_;
    std::map<std::uint8_t, bool> stalled_;
    std::map<std::uint8_t, bool> bulkDisabled_;
    std::map<unsigned long, std::pair<int, int>> failures_;  // request -> (errno, times)
    std::vector<Call> calls_;
    Responder responder_;
    ControlHandler controlHandler_;
    CallObserver callObserver_;
    std::vector<unsigned> claimedPorts_;
    bool unplugged_ = false;
    int mmapError_ = 0;
    std::uint32_t capabilities_ = USBDEVFS_CAP_MMAP | USBDEVFS_CAP_BULK_CONTINUATION;
    unsigned interfaces_ = 1;
    std::map<unsigned, std::string> drivers_;
    std::size_t submitted_ = 0;
    std::size_t waitingReaps_ = 0;
    std::size_t immediateReaps_ = 0;
    std::size_t mappings_ = 0;
    int openFiles_ = 0;
};

}  // namespace tavlink::test
