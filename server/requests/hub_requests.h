#pragma once
// Hub requests: the status and power of the port a device hangs on and class
// requests to a hub, each answered once from a hub worker; and the usbfs claim
// of a device's port, which is only logged. A connection may not use a device
// another connection holds.
#include <cstdint>

#include "net/wire/handler_table.h"
#include "usb/device_op.h"

namespace tavlink {

void handleGetPortStatus(std::uint16_t connectionId, const ProtocolMessage& message);  // 20 -> 21
void handleSetPortPower(std::uint16_t connectionId, const ProtocolMessage& message);   // 48 -> 49
void handleHubControl(std::uint16_t connectionId, const ProtocolMessage& message);     // 59 -> 60
void handleClaimPort(std::uint16_t connectionId, const ProtocolMessage& message);      // 83
void handleReleasePort(std::uint16_t connectionId, const ProtocolMessage& message);    // 84

void onPortStatusDone(std::int32_t result, UserData userData);
void onPortPowerDone(std::int32_t result, UserData userData);
void onHubControlDone(std::int32_t result, UserData userData);

void registerHubRequestHandlers(HandlerTable& table);

}  // namespace tavlink
