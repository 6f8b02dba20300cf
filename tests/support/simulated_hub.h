#pragma once
// A hub behind a simulated usbfs node: answers the standard device and BOS
// descriptor reads, its class descriptor (USB 2 0x29 or SuperSpeed 0x2A form),
// GET_STATUS of a port and SET/CLEAR_FEATURE(PORT_POWER) as a hub does, and
// records every control request it gets.
#include <linux/usbdevice_fs.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "tests/support/simulated_usb_device.h"

namespace tavlink::test {

struct HubModel {
    std::vector<std::uint8_t> deviceDescriptor;  // 18 bytes; bcdUSB at 2-3
    std::vector<std::uint8_t> hubDescriptor;     // byte 1 is 0x29 or 0x2A
    std::optional<std::array<std::uint8_t, 16>> containerId;
    // Bytes a hub descriptor or GET_STATUS answer is cut to (none: whole).
    std::optional<int> shortReplies;
    // Port power changes fail (EPIPE) as on a hub without power switching.
    bool refusesPower = false;

    // The QEMU 8-port full-speed hub made with port-power=on, as the guest kernel reads it.
    static HubModel qemuHub();
    // A USB 3 hub half: bcdUSB 3.00 and the SuperSpeed descriptor (4 ports).
    static HubModel superSpeedHalf(std::array<std::uint8_t, 16> containerId);
    // Its USB 2 half: bcdUSB 2.10, the 0x29 descriptor, the same ports and mode.
    static HubModel highSpeedHalf(std::array<std::uint8_t, 16> containerId);
};

class SimulatedHub {
public:
    struct Request {
        std::uint8_t bmRequestType, bRequest;
        std::uint16_t wValue, wIndex, wLength;
    };

    explicit SimulatedHub(HubModel model);
    const std::shared_ptr<SimulatedUsbDevice>& device() const { return device_; }
    UsbfsHandle open() { return device_->open(); }

    void setPortStatus(unsigned port, std::uint16_t status);
    std::uint16_t portStatus(unsigned port) const;
    std::vector<Request> requests() const;
    // Port power changes only (0x23, SET/CLEAR_FEATURE, PORT_POWER).
    std::vector<Request> powerRequests() const;
    // The power bit of this hub's kind: 0x0100, or 0x0200 on a SuperSpeed hub.
    std::uint16_t powerBit() const;

private:
    int answer(usbdevfs_ctrltransfer& transfer);

    HubModel model_;
    std::shared_ptr<SimulatedUsbDevice> device_;
    mutable std::mutex mutex_;
    std::vector<std::uint16_t> ports_;
    std::vector<Request> requests_;
};

}  // namespace tavlink::test
