/*
 * Allocates the zero-filled descriptors buffer; the destructor is defaulted here, where
 * DeviceEngine is a complete type.
 */
#include "usb/managed_device.h"

#include "usb/device_engine.h"

namespace tavlink {

ManagedDevice::ManagedDevice() : descriptors(std::make_unique<std::uint8_t[]>(kDescriptorsSize)) {}

ManagedDevice::~ManagedDevice() = default;

}  // namespace tavlink
