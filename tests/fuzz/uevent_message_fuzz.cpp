// Feeds arbitrary datagrams to the uevent parser, as a forged sender or a
// confused kernel could deliver them, from each kind of sender.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "usb/hotplug_monitor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t pick = data[0];
    tavlink::UeventSender sender;
    sender.portId = (pick & 1) ? 0 : 4242;
    sender.groups = (pick & 2) ? 2 : 1;
    sender.hasCredentials = (pick & 4) != 0;
    sender.uid = (pick & 8) ? 0 : 1000;
    const bool udevMode = (pick & 16) != 0;
    std::optional<tavlink::HotplugEvent> event =
        tavlink::parseUeventMessage(std::span<const std::uint8_t>(data + 1, size - 1), sender, udevMode);
    // Whatever the bytes say, only the kernel, or root's udev daemon in udev mode, is ever believed.
    const bool trusted = udevMode ? sender.groups == 2 && sender.hasCredentials && sender.uid == 0
                                  : sender.portId == 0 && sender.groups == 1;
    if (event && (!trusted || event->devicePath.empty())) __builtin_trap();
    return 0;
}
