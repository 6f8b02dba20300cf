/*
 * Reads a device's Container ID through two standard GET_DESCRIPTOR requests for the BOS
 * descriptor. The first request fetches the 5-byte header for the total length and capability
 * count, and the second fetches the whole descriptor. The capability list is then walked until a
 * Container ID capability is found.
 */
#include "usb/container_id.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <vector>

namespace tavlink {
namespace {
constexpr std::uint16_t kBosDescriptor = 0x0F00;
constexpr std::size_t kBosHeader = 5;
constexpr std::uint8_t kContainerIdCapability = 4;
constexpr std::size_t kContainerIdCapabilityLength = 20;
}  // namespace

DescriptorReader usbfsDescriptorReader(const UsbfsHandle& usbfs) {
    // The lambda keeps its own copy of the handle and repeats the control request while it is
    // interrupted by a signal (EINTR).
    return [usbfs](std::uint16_t value, std::uint8_t* data, std::uint16_t length) {
        usbdevfs_ctrltransfer transfer{};
        transfer.bRequestType = 0x80;
        transfer.bRequest = 6;
        transfer.wValue = value;
        transfer.wIndex = 0;
        transfer.wLength = length;
        transfer.timeout = 500;
        transfer.data = data;
        int rc;
        do {
            rc = usbfs->ioctl(USBDEVFS_CONTROL, &transfer);
        } while (rc < 0 && errno == EINTR);
        return rc;
    };
}

bool parseBosContainerId(const std::uint8_t* bos, std::size_t length, ContainerId& out) {
    std::size_t i = kBosHeader;
    // Each capability needs at least three bytes: its length, its descriptor type and its
    // capability type.
    while (i + 3 <= length) {
        std::size_t capabilityLength = bos[i];
        // A zero length would never move i forward, and a capability that runs past the received
        // bytes cannot be read.
        if (capabilityLength == 0 || i + capabilityLength > length) return false;
        if (bos[i + 2] == kContainerIdCapability) {
            if (capabilityLength < kContainerIdCapabilityLength) return false;
            // The ID starts at offset 4, after the length, descriptor type, capability type and
            // reserved bytes.
            for (std::size_t b = 0; b < out.size(); ++b) out[b] = bos[i + 4 + b];
            return true;
        }
        i += capabilityLength;
    }
    return false;
}

bool readContainerId(const DescriptorReader& control, ContainerId& out) {
    std::uint8_t header[kBosHeader] = {};
    int got = control(kBosDescriptor, header, kBosHeader);
    // header[4] is the number of device capabilities; with none there is nothing to look for.
    if (got <= 0 || header[4] == 0) return false;
    // wTotalLength is little-endian in bytes 2 and 3, so bytes 0x16, 0x00 give 22.
    std::uint16_t total = static_cast<std::uint16_t>(header[2] | header[3] << 8);
    if (total <= kBosHeader) return false;
    std::vector<std::uint8_t> bos(total);
    got = control(kBosDescriptor, bos.data(), total);
    if (got <= 0) return false;
    // Only the bytes the device actually returned are parsed, never more than the buffer holds.
    return parseBosContainerId(bos.data(), static_cast<std::size_t>(got) < bos.size() ? got : bos.size(), out);
}

}  // namespace tavlink
