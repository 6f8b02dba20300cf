#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavlink {

// Names that may carry the hardware id: e*, v*, w*, mlan*, lan*, and p* without a dot.
bool netInterfaceFilter(std::string_view name);
// The MAC text (colons removed) of the first qualifying interface in byte order.
std::optional<std::string> macHardwareId();
// Sets serverState().hardwareId to "nb" + MAC; leaves it empty when none qualifies.
void initHardwareId();
// 16 random bytes from the kernel's UUID generator; untouched on failure.
void readKernelUuid(std::uint8_t (&destination)[16]);

}  // namespace tavlink
