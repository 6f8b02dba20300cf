#pragma once
// The client program's version, as its hello gives it.
#include <cstdint>

namespace tavlink {

struct ClientVersion {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint8_t patch = 0;

    // 5.5.8 or later: the clients that are told about hubs.
    bool isNewClient() const {
        return major > 5 || (major == 5 && (minor > 5 || (minor == 5 && patch > 7)));
    }
};

}  // namespace tavlink
