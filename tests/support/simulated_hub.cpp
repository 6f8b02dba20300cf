/*
 * Plays a USB hub behind the simulated usbfs device. answer is installed as the device's control
 * handler and logs every request under the hub's mutex. It then serves descriptors, port status
 * and port power from the HubModel and from ports_, which tests read and set through the locked
 * accessors.
 */
#include "tests/support/simulated_hub.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tavlink::test {
namespace {

// Turns pairs of hex digits into bytes; a lone trailing digit is dropped.
std::vector<std::uint8_t> hex(const char* text) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; text[i] && text[i + 1]; i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text + i, 2), nullptr, 16)));
    }
    return bytes;
}

// Copies at most wLength bytes, and at most cut when given, and returns the count as the ioctl
// result, as a short control read does.
int copyOut(const std::vector<std::uint8_t>& bytes, usbdevfs_ctrltransfer& transfer, std::optional<int> cut = {}) {
    std::size_t n = std::min<std::size_t>(bytes.size(), transfer.wLength);
    if (cut) n = std::min<std::size_t>(n, static_cast<std::size_t>(*cut));
    std::memcpy(transfer.data, bytes.data(), n);
    return static_cast<int>(n);
}

// A refused control request: -1 with errno EPIPE, the way usbfs reports a stall.
int stall() {
    errno = EPIPE;
    return -1;
}

std::vector<std::uint8_t> bosWithContainerId(const std::array<std::uint8_t, 16>& id) {
    // BOS header, a USB 2.0 extension capability, then the Container ID capability.
    std::vector<std::uint8_t> bos = {5, 0x0f, 0, 0, 2, 7, 0x10, 2, 2, 0, 0, 0, 20, 0x10, 4, 0};
    bos.insert(bos.end(), id.begin(), id.end());
    // Byte 2 takes the total length once the ID is appended.
    bos[2] = static_cast<std::uint8_t>(bos.size());
    return bos;
}

}  // namespace

HubModel HubModel::qemuHub() {
    HubModel model;
    model.deviceDescriptor = hex("12011001090000080904aa55010101020301");
    model.hubDescriptor = hex("0a2908090001000000ff");
    return model;
}

HubModel HubModel::superSpeedHalf(std::array<std::uint8_t, 16> containerId) {
    HubModel model;
    model.deviceDescriptor = hex("12010003090003095e040001010001020301");
    model.hubDescriptor = hex("0c2a040900320000000a0000");
    model.containerId = containerId;
    return model;
}

HubModel HubModel::highSpeedHalf(std::array<std::uint8_t, 16> containerId) {
    HubModel model;
    model.deviceDescriptor = hex("12011002090001405e040001010001020301");
    model.hubDescriptor = hex("0929040900326400ff");
    model.containerId = containerId;
    return model;
}

SimulatedHub::SimulatedHub(HubModel model)
    : model_(std::move(model)), device_(SimulatedUsbDevice::create()), ports_(model_.hubDescriptor.at(2) + 1u, 0) {
    for (std::size_t port = 1; port < ports_.size(); ++port) ports_[port] = powerBit();
    device_->setControlHandler([this](usbdevfs_ctrltransfer& transfer) { return answer(transfer); });
}

std::uint16_t SimulatedHub::powerBit() const { return model_.hubDescriptor.at(1) == 0x2a ? 0x0200 : 0x0100; }

void SimulatedHub::setPortStatus(unsigned port, std::uint16_t status) {
    std::lock_guard<std::mutex> guard(mutex_);
    ports_.at(port) = status;
}

std::uint16_t SimulatedHub::portStatus(unsigned port) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return ports_.at(port);
}

std::vector<SimulatedHub::Request> SimulatedHub::requests() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
}

std::vector<SimulatedHub::Request> SimulatedHub::powerRequests() const {
    std::vector<Request> power;
    for (const Request& r : requests()) {
        if (r.bmRequestType == 0x23 && (r.bRequest == 1 || r.bRequest == 3) && r.wValue == 8) power.push_back(r);
    }
    return power;
}

int SimulatedHub::answer(usbdevfs_ctrltransfer& t) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Every request is logged first, so stalled ones appear in requests() too.
    requests_.push_back({t.bRequestType, t.bRequest, t.wValue, t.wIndex, t.wLength});
    if (t.bRequestType == 0x80 && t.bRequest == 6) {
        if (t.wValue == 0x0100) return copyOut(model_.deviceDescriptor, t);
        if (t.wValue == 0x0f00 && model_.containerId) return copyOut(bosWithContainerId(*model_.containerId), t);
        return stall();
    }
    if (t.bRequestType == 0xa0 && t.bRequest == 6) {
        // The class descriptor is served only when the requested type (the high byte of wValue)
        // matches byte 1 of the model's descriptor.
        if ((t.wValue >> 8) != model_.hubDescriptor.at(1)) return stall();
        return copyOut(model_.hubDescriptor, t, model_.shortReplies);
    }
    const bool portInRange = t.wIndex >= 1 && t.wIndex < ports_.size();
    if (t.bRequestType == 0xa3 && t.bRequest == 0 && portInRange) {
        // Four bytes go out: the status word low byte first, then two zero change bytes.
        std::vector<std::uint8_t> status = {static_cast<std::uint8_t>(ports_[t.wIndex]),
                                            static_cast<std::uint8_t>(ports_[t.wIndex] >> 8), 0, 0};
        return copyOut(status, t, model_.shortReplies);
    }
    if (t.bRequestType == 0x23 && t.wValue == 8 && portInRange && (t.bRequest == 1 || t.bRequest == 3) &&
        !model_.refusesPower) {
        // Without power a port reports nothing at all, as QEMU's hub does.
        ports_[t.wIndex] = t.bRequest == 3 ? static_cast<std::uint16_t>(ports_[t.wIndex] | powerBit()) : 0;
        return 0;
    }
    return stall();
}

}  // namespace tavlink::test
