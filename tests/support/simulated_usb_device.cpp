/*
 * Stands in for the kernel's usbfs in tests. Each open file forwards its calls to one shared
 * SimulatedUsbDevice, whose single mutex and condition variable changed_ guard and signal all of
 * its state. A submitted URB enters pending_. It leaves through completeLocked, called by the
 * responder, a stalled endpoint, a discard, unplug or a test's complete. It then waits in
 * completed_ until a blocking or non-blocking reap takes it, oldest first. Scripted failures,
 * unplugging and set-up calls shape what later ioctls return, and counters let tests wait for
 * pending URBs and blocked reaps.
 */
#include "tests/support/simulated_usb_device.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tests/support/allocation_counter.h"

namespace tavlink::test {

class SimulatedUsbfsFile final : public UsbfsFile {
public:
    // The shared pointer keeps the device alive while any file is open; destruction reports the
    // close.
    explicit SimulatedUsbfsFile(std::shared_ptr<SimulatedUsbDevice> device) : device_(std::move(device)) {}
    ~SimulatedUsbfsFile() override { device_->closed(); }
    int ioctl(unsigned long request, void* argument) override { return device_->ioctl(request, argument); }
    void* mapMemory(std::size_t length) override { return device_->mapMemory(length); }
    int reap(usbdevfs_urb** urb) override { return device_->reap(*this, urb); }
    void interruptReap() override { device_->interruptReap(*this); }

private:
    friend class SimulatedUsbDevice;
    std::shared_ptr<SimulatedUsbDevice> device_;
    // Set by interruptReap and consumed by the next reap on this file, which then fails with
    // EINTR.
    bool interrupted_ = false;  // under the device's lock
};

namespace {

// A control URB's direction is bit 7 of the first setup byte in its buffer; a missing buffer or
// one shorter than 8 bytes counts as OUT. Other URBs take the direction from bit 7 of the endpoint
// address.
bool isIn(const usbdevfs_urb& urb) {
    if (urb.type == USBDEVFS_URB_TYPE_CONTROL) {
        return urb.buffer && urb.buffer_length >= 8 && (static_cast<const std::uint8_t*>(urb.buffer)[0] & 0x80);
    }
    return urb.endpoint & 0x80;
}

// The number logged with a call: the interface, endpoint or configuration its argument names. It
// is 0 for a null argument or any other request.
long callValue(unsigned long request, void* argument) {
    if (!argument) return 0;
    switch (request) {
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_CLAIMINTERFACE:
        return *static_cast<unsigned*>(argument);
    case USBDEVFS_SETCONFIGURATION:
        return *static_cast<int*>(argument);
    case USBDEVFS_SETINTERFACE:
        return static_cast<usbdevfs_setinterface*>(argument)->interface;
    case USBDEVFS_DISCONNECT_CLAIM:
        return static_cast<usbdevfs_disconnect_claim*>(argument)->interface;
    case USBDEVFS_GETDRIVER:
        return static_cast<usbdevfs_getdriver*>(argument)->interface;
    case USBDEVFS_IOCTL:
        return static_cast<usbdevfs_ioctl*>(argument)->ifno;
    default:
        return 0;
    }
}

}  // namespace

UsbfsHandle SimulatedUsbDevice::open() {
    std::lock_guard<std::mutex> guard(mutex_);
    ++openFiles_;
    // shared_from_this requires the device to be owned by a shared_ptr already.
    return std::make_shared<SimulatedUsbfsFile>(shared_from_this());
}

void SimulatedUsbDevice::closed() {
    std::lock_guard<std::mutex> guard(mutex_);
    --openFiles_;
    // Claimed ports are released only when the last file closes, but the URB queues are cleared on
    // every close.
    if (openFiles_ == 0) claimedPorts_.clear();
    // The kernel kills what is left of a closed file's URBs and never writes them back.
    pending_.clear();
    completed_.clear();
}

std::vector<usbdevfs_urb*> SimulatedUsbDevice::pending() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return {pending_.begin(), pending_.end()};
}

bool SimulatedUsbDevice::waitPending(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pending_.size() >= count; });
}

void SimulatedUsbDevice::complete(usbdevfs_urb* urb, Completion completion) {
    std::lock_guard<std::mutex> guard(mutex_);
    // URBs that are no longer pending, or were never submitted, are ignored.
    if (std::find(pending_.begin(), pending_.end(), urb) == pending_.end()) return;
    completeLocked(urb, completion);
}

void SimulatedUsbDevice::complete(usbdevfs_urb* urb) { complete(urb, Completion{}); }

void SimulatedUsbDevice::completeLocked(usbdevfs_urb* urb, Completion completion) {
    pending_.erase(std::find(pending_.begin(), pending_.end(), urb));
    const bool in = isIn(*urb);
    auto* data = static_cast<std::uint8_t*>(urb->buffer);
    // Isochronous packets sit in the buffer at their full lengths, so IN data is filled at the
    // running offset total while actual lengths are capped. Two 100-byte packets with actualLength
    // 30 get 30 each, data at bytes 0 to 29 and 100 to 129, and actual_length 60. A negative
    // status makes every packet 0 long.
    if (urb->type == USBDEVFS_URB_TYPE_ISO) {
        int total = 0;
        for (int i = 0; i < urb->number_of_packets; ++i) {
            usbdevfs_iso_packet_desc& packet = urb->iso_frame_desc[i];
            int actual = completion.status < 0 ? 0 : static_cast<int>(packet.length);
            if (completion.actualLength >= 0) actual = std::min(actual, completion.actualLength);
            packet.actual_length = static_cast<unsigned>(actual);
            packet.status = 0;
            if (in && data) {
                for (int b = 0; b < actual; ++b) data[total + b] = inByte(urb->endpoint, total + b);
            }
            total += static_cast<int>(packet.length);
            urb->actual_length += actual;
        }
        urb->status = completion.status;
        urb->start_frame = completion.startFrame;
    } else {
        // Control buffers begin with the 8-byte setup packet, so data and room start after it. A
        // negative actualLength means the whole room, unless the status is an error, in which case
        // nothing is transferred.
        const int header = urb->type == USBDEVFS_URB_TYPE_CONTROL ? 8 : 0;
        const int room = std::max(urb->buffer_length - header, 0);
        int actual = completion.actualLength < 0 ? room : std::min(completion.actualLength, room);
        if (completion.status < 0 && completion.actualLength < 0) actual = 0;
        if (in && data) {
            for (int b = 0; b < actual; ++b) data[header + b] = inByte(urb->endpoint, b);
        }
        urb->actual_length = actual;
        urb->status = completion.status;
        // A short IN transfer fails when SHORT_NOT_OK is set: a 512-byte bulk buffer completed
        // with actualLength 100 and status 0 ends with -EREMOTEIO.
        if (in && completion.status == 0 && actual < room && (urb->flags & USBDEVFS_URB_SHORT_NOT_OK)) {
            urb->status = -EREMOTEIO;
        }
    }
    completed_.push_back(urb);
    // A failed bulk URB disables its endpoint for continuations and cancels those queued behind it.
    if (urb->type == USBDEVFS_URB_TYPE_BULK && urb->status < 0 && urb->status != -ECONNRESET &&
        urb->status != -ENOENT) {
        // Cancellations (-ECONNRESET, -ENOENT) do not disable the endpoint. The doomed
        // continuations are queued after the failed URB, so they are reaped after it.
        bulkDisabled_[urb->endpoint] = true;
        std::vector<usbdevfs_urb*> doomed;
        for (usbdevfs_urb* queued : pending_) {
            if (queued->endpoint == urb->endpoint && (queued->flags & USBDEVFS_URB_BULK_CONTINUATION)) {
                doomed.push_back(queued);
            }
        }
        for (usbdevfs_urb* queued : doomed) {
            pending_.erase(std::find(pending_.begin(), pending_.end(), queued));
            queued->status = -ECONNRESET;
            queued->actual_length = 0;
            completed_.push_back(queued);
        }
    }
    changed_.notify_all();
}

void SimulatedUsbDevice::setResponder(Responder responder) {
    std::lock_guard<std::mutex> guard(mutex_);
    responder_ = std::move(responder);
}

void SimulatedUsbDevice::completeEverySubmission() {
    // Each submitted URB is completed inside submitLocked, before SUBMITURB returns.
    setResponder([](const usbdevfs_urb&) { return Completion{}; });
}

void SimulatedUsbDevice::setControlHandler(ControlHandler handler) {
    std::lock_guard<std::mutex> guard(mutex_);
    controlHandler_ = std::move(handler);
}

std::vector<unsigned> SimulatedUsbDevice::claimedPorts() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return claimedPorts_;
}

void SimulatedUsbDevice::stallEndpoint(std::uint8_t endpoint) {
    std::lock_guard<std::mutex> guard(mutex_);
    stalled_[endpoint] = true;
}

void SimulatedUsbDevice::unplug() {
    std::lock_guard<std::mutex> guard(mutex_);
    unplugged_ = true;
    // Pending URBs complete newest first, with -ESHUTDOWN and length 0. Afterwards every other
    // ioctl fails with ENODEV, while non-blocking reaps still hand out completed URBs first.
    while (!pending_.empty()) {
        usbdevfs_urb* urb = pending_.back();
        completeLocked(urb, Completion{-ESHUTDOWN, 0});
    }
    changed_.notify_all();
}

void SimulatedUsbDevice::failNext(unsigned long request, int error, int times) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Replaces any earlier script for that request. failNext(r, EIO, 2) fails the next two calls
    // and lets the third through; times 0 fails nothing.
    failures_[request] = {error, times};
}

void SimulatedUsbDevice::setMmapError(int error) {
    std::lock_guard<std::mutex> guard(mutex_);
    mmapError_ = error;
}

void SimulatedUsbDevice::setCapabilities(std::uint32_t capabilities) {
    std::lock_guard<std::mutex> guard(mutex_);
    capabilities_ = capabilities;
}

void SimulatedUsbDevice::setInterfaces(unsigned count, std::map<unsigned, std::string> drivers) {
    std::lock_guard<std::mutex> guard(mutex_);
    interfaces_ = count;
    drivers_ = std::move(drivers);
}

std::vector<SimulatedUsbDevice::Call> SimulatedUsbDevice::calls() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return calls_;
}

std::size_t SimulatedUsbDevice::callCount(unsigned long request) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return static_cast<std::size_t>(
        std::count_if(calls_.begin(), calls_.end(), [request](const Call& call) { return call.request == request; }));
}

std::size_t SimulatedUsbDevice::submitted() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return submitted_;
}

std::size_t SimulatedUsbDevice::waitingReaps() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return waitingReaps_;
}

bool SimulatedUsbDevice::waitWaitingReaps(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return waitingReaps_ >= count; });
}

std::size_t SimulatedUsbDevice::immediateReaps() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return immediateReaps_;
}

std::size_t SimulatedUsbDevice::mappings() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return mappings_;
}

int SimulatedUsbDevice::openFiles() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return openFiles_;
}

bool SimulatedUsbDevice::scriptedFailureLocked(unsigned long request) {
    auto it = failures_.find(request);
    if (it == failures_.end() || it->second.second == 0) return false;
    errno = it->second.first;
    if (--it->second.second == 0) failures_.erase(it);
    return true;
}

int SimulatedUsbDevice::submitLocked(usbdevfs_urb* urb) {
    // Negative lengths, isochronous URBs without packets, and types above bulk (the highest of the
    // four usbfs URB types) are refused before anything is queued.
    if (urb->buffer_length < 0 || (urb->type == USBDEVFS_URB_TYPE_ISO && urb->number_of_packets <= 0) ||
        urb->type > USBDEVFS_URB_TYPE_BULK) {
        errno = EINVAL;
        return -1;
    }
    if (urb->type == USBDEVFS_URB_TYPE_BULK) {
        // Once a bulk URB on an endpoint has failed, continuations there are refused until a URB
        // without the continuation flag re-enables the endpoint.
        if (urb->flags & USBDEVFS_URB_BULK_CONTINUATION) {
            if (bulkDisabled_[urb->endpoint]) {
                errno = EREMOTEIO;
                return -1;
            }
        } else {
            bulkDisabled_[urb->endpoint] = false;
        }
    }
    urb->status = -EINPROGRESS;
    urb->actual_length = 0;
    urb->error_count = 0;
    ++submitted_;
    pending_.push_back(urb);
    changed_.notify_all();
    // A stalled endpoint fails any non-control URB at once with -EPIPE until CLEAR_HALT. Otherwise
    // the responder's answer completes the URB now; no answer leaves it pending for complete().
    if (stalled_[urb->endpoint] && urb->type != USBDEVFS_URB_TYPE_CONTROL) {
        completeLocked(urb, Completion{-EPIPE, 0});
    } else if (responder_) {
        if (std::optional<Completion> answer = responder_(*urb)) completeLocked(urb, *answer);
    }
    return 0;
}

void SimulatedUsbDevice::setCallObserver(CallObserver observer) {
    std::lock_guard<std::mutex> guard(mutex_);
    callObserver_ = std::move(observer);
}

int SimulatedUsbDevice::ioctl(unsigned long request, void* argument) {
    // The device stands for the kernel: its bookkeeping is not the daemon's heap use.
    UncountedThread uncounted;
    // The observer is copied under the lock and called without it, so it may call back into the
    // device. Non-blocking reaps are neither observed nor logged.
    if (request != USBDEVFS_REAPURBNDELAY) {
        CallObserver observer;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            observer = callObserver_;
        }
        if (observer) observer(request);
    }
    if (request == USBDEVFS_CONTROL) {
        ControlHandler handler;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // A control call is logged before the unplug and scripted-failure checks, so failed
            // calls are counted too.
            calls_.push_back(Call{request, 0});
            if (unplugged_) {
                errno = ENODEV;
                return -1;
            }
            if (scriptedFailureLocked(request)) return -1;
            handler = controlHandler_;
        }
        if (!handler) {
            errno = ENOTTY;
            return -1;
        }
        // The handler runs without the device's lock: it may take its own.
        return handler(*static_cast<usbdevfs_ctrltransfer*>(argument));
    }
    std::lock_guard<std::mutex> guard(mutex_);
    if (request == USBDEVFS_REAPURBNDELAY) {
        ++immediateReaps_;
        if (!completed_.empty()) {
            *static_cast<void**>(argument) = completed_.front();
            completed_.pop_front();
            return 0;
        }
        // An empty queue reports EAGAIN, or ENODEV once unplugged.
        errno = unplugged_ ? ENODEV : EAGAIN;
        return -1;
    }
    // Submissions are not logged as calls; submitted() counts them instead.
    if (request != USBDEVFS_SUBMITURB) calls_.push_back(Call{request, callValue(request, argument)});
    if (unplugged_) {
        errno = ENODEV;
        return -1;
    }
    if (scriptedFailureLocked(request)) return -1;
    switch (request) {
    case USBDEVFS_SUBMITURB:
        return submitLocked(static_cast<usbdevfs_urb*>(argument));
    case USBDEVFS_DISCARDURB: {
        auto* urb = static_cast<usbdevfs_urb*>(argument);
        if (std::find(pending_.begin(), pending_.end(), urb) == pending_.end()) {
            errno = EINVAL;
            return -1;
        }
        // A discard completes the URB with -ENOENT, so it is still reaped. A URB that is no longer
        // pending gives EINVAL.
        completeLocked(urb, Completion{-ENOENT, 0});
        return 0;
    }
    case USBDEVFS_CLEAR_HALT:
        // The endpoint number is cut to 8 bits, matching the type stallEndpoint takes.
        stalled_[static_cast<std::uint8_t>(*static_cast<unsigned*>(argument))] = false;
        return 0;
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_CLAIMINTERFACE:
        // Claims only check the index against the count from setInterfaces; nothing records which
        // interface is claimed.
        if (*static_cast<unsigned*>(argument) >= interfaces_) {
            errno = EINVAL;
            return -1;
        }
        return 0;
    case USBDEVFS_DISCONNECT_CLAIM:
        if (static_cast<usbdevfs_disconnect_claim*>(argument)->interface >= interfaces_) {
            errno = EINVAL;
            return -1;
        }
        return 0;
    case USBDEVFS_GETDRIVER: {
        auto* driver = static_cast<usbdevfs_getdriver*>(argument);
        auto it = drivers_.find(driver->interface);
        if (driver->interface >= interfaces_ || it == drivers_.end()) {
            errno = ENODATA;
            return -1;
        }
        // snprintf cuts the driver name to fit the fixed field.
        std::snprintf(driver->driver, sizeof(driver->driver), "%s", it->second.c_str());
        return 0;
    }
    case USBDEVFS_IOCTL: {
        auto* command = static_cast<usbdevfs_ioctl*>(argument);
        // A disconnect sent through USBDEVFS_IOCTL removes that interface's driver, so a later
        // GETDRIVER gives ENODATA.
        if (command->ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) drivers_.erase(command->ifno);
        return 0;
    }
    case USBDEVFS_GET_CAPABILITIES:
        *static_cast<std::uint32_t*>(argument) = capabilities_;
        return 0;
    case USBDEVFS_CLAIM_PORT: {
        unsigned port = *static_cast<unsigned*>(argument);
        // Claiming a port twice gives EBUSY; releasing one that is not claimed gives EINVAL.
        if (std::find(claimedPorts_.begin(), claimedPorts_.end(), port) != claimedPorts_.end()) {
            errno = EBUSY;
            return -1;
        }
        claimedPorts_.push_back(port);
        return 0;
    }
    case USBDEVFS_RELEASE_PORT: {
        unsigned port = *static_cast<unsigned*>(argument);
        auto it = std::find(claimedPorts_.begin(), claimedPorts_.end(), port);
        if (it == claimedPorts_.end()) {
            errno = EINVAL;
            return -1;
        }
        claimedPorts_.erase(it);
        return 0;
    }
    case USBDEVFS_ALLOC_STREAMS:
        return static_cast<int>(static_cast<usbdevfs_streams*>(argument)->num_streams);
    case USBDEVFS_RESET:
    case USBDEVFS_RESETEP:
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_FREE_STREAMS:
        return 0;
    default:
        break;
    }
    errno = ENOTTY;
    return -1;
}

int SimulatedUsbDevice::reap(SimulatedUsbfsFile& file, usbdevfs_urb** urb) {
    UncountedThread uncounted;
    std::unique_lock<std::mutex> lock(mutex_);
    // The blocked reap is counted and waiters are woken before sleeping. A test can therefore use
    // waitWaitingReaps to wait until the daemon is blocked, then complete a URB.
    ++waitingReaps_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return file.interrupted_ || unplugged_ || !completed_.empty(); });
    // An interruption wins over completed URBs and is consumed, so the next reap waits again.
    // After unplug, completed URBs are still returned before ENODEV.
    if (file.interrupted_) {
        file.interrupted_ = false;
        errno = EINTR;
        return -1;
    }
    if (completed_.empty()) {
        errno = ENODEV;
        return -1;
    }
    *urb = completed_.front();
    completed_.pop_front();
    return 0;
}

void SimulatedUsbDevice::interruptReap(SimulatedUsbfsFile& file) {
    std::lock_guard<std::mutex> guard(mutex_);
    file.interrupted_ = true;
    changed_.notify_all();
}

void* SimulatedUsbDevice::mapMemory(std::size_t length) {
    std::lock_guard<std::mutex> guard(mutex_);
    // A set mmap error takes precedence over unplug; each successful anonymous shared mapping is
    // counted in mappings().
    if (mmapError_ != 0) {
        errno = mmapError_;
        return MAP_FAILED;
    }
    if (unplugged_) {
        errno = ENODEV;
        return MAP_FAILED;
    }
    void* area = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (area != MAP_FAILED) ++mappings_;
    return area;
}

}  // namespace tavlink::test
