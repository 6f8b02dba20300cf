#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace tavlink {

// usbfs node of the hub a device hangs off (made when missing), and the hub's
// device address when asked. None for root hubs and after a logged failure.
std::optional<std::string> findParentHub(const std::string& path, std::uint32_t* parentAddress);

}  // namespace tavlink
