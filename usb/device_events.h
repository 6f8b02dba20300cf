#pragma once
// What the layer above does when the device list changes: it hands the USB
// side this interface at start-up.
#include <cstdint>

#include "usb/managed_device.h"

namespace tavlink {

class DeviceEvents {
public:
    virtual ~DeviceEvents() = default;
    // The device at that address is new to the clients; the caller holds
    // deviceAnnouncementLock, so the record stays listed meanwhile.
    virtual void deviceListed(std::uint32_t address) = 0;
    // The device at that address has left; returns once it is unmanaged.
    virtual void deviceGone(std::uint32_t address) = 0;
};

// The listener lives as long as the process; nullptr: nobody is told.
void setDeviceEvents(DeviceEvents* events);
DeviceEvents* deviceEvents();

}  // namespace tavlink
