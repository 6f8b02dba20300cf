#pragma once
// Telling clients about devices, and taking devices off the ignore list.
#include <cstdint>
#include <string_view>

#include "net/wire/protocol_message.h"
#include "server/message_builders.h"

namespace tavlink {

// The device info answers this request of this connection.
struct ReplyTarget {
    std::uint16_t connectionId = 0;
    const ProtocolMessage* request = nullptr;
};

// Device info of one address (all zeros but the address when no device has
// it) to the target's connection, or to every connection without one. Hubs go
// only to clients of 5.5.8 or later.
void sendDeviceInfo(std::uint32_t address, const ReplyTarget* target);

// Broadcast of device info built from fields the caller copied (no holder).
void announceDeviceInfo(const DeviceInfoFields& fields);

// Removes vendor/product[/serial] from IgnoredDevices and rescans on a
// detached thread.
void unignoreDevice(std::string_view text);
// The IgnoredDevices value without the items the text names.
std::string ignoredDevicesWithout(std::string_view ignoredDevices, std::string_view text);
void rescanDevicesThread();
// Rescans started and not yet ended.
int rescansRunning();
// Shutdown, once device additions are closed: the rescans still running end
// at their next device.
void waitForRescans();

}  // namespace tavlink
