#include "server/requests/list_devices.h"

#include "net/wire/message_types.h"
#include "server/device_announcements.h"
#include "usb/managed_device_list.h"

namespace tavlink {

void handleListDevices(std::uint16_t connectionId, const ProtocolMessage& message) {
    ReplyTarget target{connectionId, &message};
    for (std::uint32_t address : managedDeviceAddresses()) sendDeviceInfo(address, &target);
}

void registerListDevicesHandler(HandlerTable& table) { table.set(kMsgListDevices, handleListDevices); }

}  // namespace tavlink
