// Feeds arbitrary batches to the routing-message walk of the address-change
// watcher; every length in them is a lie until checked.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "net/discovery/address_change_watcher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact-size copy, so a read past the batch is caught.
    std::vector<std::uint8_t> batch(data, data + size);
    (void)tavlink::walkRouteBatch(batch);
    return 0;
}
