#pragma once
// When the memory a flood made the daemon take goes back to the system: once
// what it counts (requests and replies waiting, frame bodies, connections at
// their fixed cost) has fallen far below its highest and stayed down for a
// while, so a steady load never pays for giving pages back and taking them
// again.
#include <cstddef>
#include <cstdint>

namespace tavlink {

class HeapGiveBack {
public:
    // Called now and then with the counted bytes; true when the free heap is
    // to be handed back now.
    bool due(std::size_t counted, std::int64_t nowMs);

private:
    std::size_t highest_ = 0;
    bool settling_ = false;
    std::int64_t downSince_ = 0;
};

}  // namespace tavlink
