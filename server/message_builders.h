#pragma once
// The server's own messages that many parts send: device info (16), bind
// result (39), user text (24) and server announcement (41).
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/wire/message_types.h"
#include "net/wire/protocol_message.h"
#include "usb/managed_device.h"

namespace tavlink {

inline constexpr std::uint32_t kDeviceInfoLength = 539;
inline constexpr std::uint32_t kBindResultLength = 65878;
inline constexpr std::uint32_t kServerAnnouncementLength = 192;

// What a device info says about the device; copied out of the record under
// the device list's lock. A device that is gone is all zeros.
struct DeviceInfoFields {
    std::uint32_t address = 0;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint8_t state = 0;
    std::string manufacturer;
    std::string product;
    std::string serial;
    std::vector<std::uint8_t> descriptors;  // the bytes read from sysfs
    std::uint8_t port = 0;
    std::uint32_t parentHubAddress = 0;
    ContainerId parentHubContainerId{};
    std::uint8_t parentHubContainerIdEnd = 0;
    ContainerId containerId{};
    std::uint8_t containerIdEnd = 0;
    std::uint8_t portCount = 0;

    bool isHub() const { return descriptors.size() > 4 && descriptors[4] == 9; }
};

// Copy of a listed record's fields (state as the record has it).
DeviceInfoFields deviceInfoFieldsOf(const ManagedDevice& device);

// The connection that holds the device, each part possibly absent.
struct DeviceHolder {
    std::optional<std::array<std::uint8_t, 16>> uuid;
    std::optional<sockaddr_storage> peerAddress;
    std::optional<std::string> clientId;
    std::optional<std::string> clientHost;
};

MessagePtr buildDeviceInfoMessage(const DeviceInfoFields& device, const DeviceHolder* holder,
                                  const ProtocolMessage* request);

MessagePtr buildBindResultMessage(std::uint32_t address, std::uint8_t speed, const std::uint8_t* descriptors,
                                  std::size_t descriptorsLength, std::string_view serial, std::string_view product,
                                  std::int32_t result);

MessagePtr buildUserTextMessage(std::string_view text);

MessagePtr buildServerAnnouncement();

}  // namespace tavlink
