#pragma once
// Synchronous operations on one device's usbfs descriptor, by device address.
// Results: 0 success; -19 the device or its descriptor is gone; 1 the event
// hook took the action over; -1 the hook refused it or the kernel refused the
// request.
#include <cstdint>
#include <string>

namespace tavlink {

// Discards the endpoint's URBs in flight; always 0.
int abortEndpoint(std::uint32_t address, std::uint32_t endpoint);
int clearHalt(std::uint32_t address, std::uint32_t endpoint);
int clearHaltWithHook(std::uint32_t address, std::uint8_t endpoint);
int resetEndpoint(std::uint32_t address, std::uint8_t endpoint);
int resetDevice(std::uint32_t address);
// configuration -1 unconfigures.
int syncSetConfig(std::uint32_t address, std::int32_t configuration);
// Detaches kernel drivers, resets through the op thread, probes zero copy.
// 1 captured, -1 failed (the client has been told why).
int captureDevice(std::uint32_t address, std::uint16_t connectionId);
void logUrbDiscardError(std::uint32_t address, const void* urb, const char* reason);
// The same for a caller that knows the device's path (and may hold locks the lookup takes).
void logUrbDiscardError(const std::string& sysfsPath, const void* urb, const char* reason);

}  // namespace tavlink
