#pragma once
// Editing IgnoredDevices: entries "%x/%x" or "%x/%x/%s" separated by ",",
// the ids in lower-case hexadecimal without leading zeros.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/limits.h"

namespace tavlink {

inline constexpr std::size_t kIgnoreSerialMax = 127;

// The value with vendor/product[/serial] appended, or none when an entry
// already covers that device (nothing is then written).
std::optional<std::string> ignoredDevicesAdding(std::string_view current, std::uint16_t vendorId,
                                                std::uint16_t productId, const std::optional<std::string>& serial);

// A serial may go into the list only when it holds no control byte, no 0x7f,
// no "," (the separator) and no "${" (the value is read back with expansion).
bool isAcceptableIgnoreSerial(std::string_view serial);

}  // namespace tavlink
