// Feeds arbitrary descriptor bytes, as a faulty or hostile device could
// report them, to the BOS walk and to the device-info builder.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime/logger.h"
#include "server/message_builders.h"
#include "usb/container_id.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Malformed descriptors are logged; without a stream every line would go to the system log.
    static const bool quiet = [] { return (tavlink::setLogStream(std::fopen("/dev/null", "we")), true); }();
    (void)quiet;
    tavlink::ContainerId id{};
    tavlink::parseBosContainerId(data, size, id);

    // The device answers every read with the fuzz bytes, however much was asked.
    tavlink::DescriptorReader reader = [data, size](std::uint16_t, std::uint8_t* out, std::uint16_t length) {
        std::size_t n = std::min<std::size_t>(size, length);
        std::memcpy(out, data, n);
        return static_cast<int>(n);
    };
    tavlink::readContainerId(reader, id);

    tavlink::DeviceInfoFields fields;
    fields.address = 11;
    fields.state = 1;
    fields.descriptors.assign(data, data + size);
    tavlink::MessagePtr info = tavlink::buildDeviceInfoMessage(fields, nullptr, nullptr);
    if (!info || info->payloadLength() != tavlink::kDeviceInfoLength) __builtin_trap();

    tavlink::MessagePtr bound = tavlink::buildBindResultMessage(11, 3, data, size, "serial", "product", 1);
    if (!bound) __builtin_trap();
    return 0;
}
