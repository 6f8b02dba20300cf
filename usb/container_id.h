#pragma once
// The Container ID capability of a device's BOS descriptor.
#include <cstdint>
#include <functional>

#include "usb/managed_device.h"
#include "usb/usbfs_file.h"

namespace tavlink {

// A standard GET_DESCRIPTOR read (wValue = type and index): bytes received or -1.
using DescriptorReader = std::function<int(std::uint16_t value, std::uint8_t* data, std::uint16_t length)>;

// USBDEVFS_CONTROL on a device node: bmRequestType 0x80, bRequest 6, wIndex 0, 500 ms.
DescriptorReader usbfsDescriptorReader(const UsbfsHandle& usbfs);

// Walks the capabilities of a BOS descriptor of `length` bytes.
bool parseBosContainerId(const std::uint8_t* bos, std::size_t length, ContainerId& out);

// Reads the BOS header, then the whole BOS; out is left unchanged on failure.
bool readContainerId(const DescriptorReader& read, ContainerId& out);

}  // namespace tavlink
