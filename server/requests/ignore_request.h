#pragma once
// The ignore-device request (61): DeviceManager job 4, which OnDeviceIgnore
// decides and which adds the device to IgnoredDevices.
#include <cstdint>
#include <optional>
#include <string>

#include "net/wire/handler_table.h"

namespace tavlink {

struct IgnoreRequest {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::optional<std::string> serial;  // none, or not empty
};

// None when the request cannot be carried out: too short, or a serial that
// may not go into IgnoredDevices.
std::optional<IgnoreRequest> parseIgnoreRequest(const ProtocolMessage& message);

// Waits for the job on the sender's message thread, but no longer than its
// connection lives: the connection's removal joins this thread.
void handleIgnoreDevice(std::uint16_t connectionId, const ProtocolMessage& message);

void registerIgnoreRequestHandler(HandlerTable& table);

}  // namespace tavlink
