#pragma once
// Names one connection for work that outlives the handler that received its
// request. The 16-bit id comes back once the counter wraps; the serial is
// never given twice while the daemon runs, so a reply meant for a connection
// that is gone never reaches a later one that has the same id.
#include <cstdint>

namespace tavlink {

struct ConnectionRef {
    std::uint16_t id = 0;
    std::uint64_t serial = 0;  // 0 names no connection
};

}  // namespace tavlink
