#pragma once
// The per-device part of the usbfs engine, owned by its ManagedDevice. The
// engine derives its implementation from this; destroying it stops and joins
// the device's threads.
namespace tavlink {

class DeviceEngine {
public:
    virtual ~DeviceEngine() = default;
};

}  // namespace tavlink
