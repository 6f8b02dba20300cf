#pragma once
// Ending a Binding: the holder's release, another client's take-over, the
// removal of the holder's connection and the removal of the device itself.
#include <cstdint>

namespace tavlink {

// Device unbound (type 7) reasons.
inline constexpr std::uint32_t kUnboundReleased = 1;
inline constexpr std::uint32_t kUnboundTakenOver = 2;

// Job 3: the holder's request releases the device; another client's is a
// take-over that OnDeviceKick decides.
void releaseOrTakeOverDevice(std::uint16_t requester, std::uint32_t address);

// orderly: 0 only when the device itself is being removed; kicked: a take-over.
void unbindDevice(std::uint16_t bindingId, bool orderly, bool kicked);

}  // namespace tavlink
