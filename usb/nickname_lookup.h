#pragma once
// How the USB layer and the message builders find a device's nickname. The
// nickname list installs its lookup at start-up; until one is installed no
// device has a nickname.
#include <cstdint>
#include <functional>
#include <string>

namespace tavlink {

using NicknameLookup =
    std::function<std::string(std::uint32_t address, std::uint16_t vendorId, std::uint16_t productId,
                              const std::string& serial)>;

// Installed before any thread that looks nicknames up starts.
void setNicknameLookup(NicknameLookup lookup);
// "" when there is none.
std::string lookupNickname(std::uint32_t address, std::uint16_t vendorId, std::uint16_t productId,
                           const std::string& serial);

}  // namespace tavlink
