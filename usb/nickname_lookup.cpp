/*
 * Keeps one process-wide nickname lookup function that can be replaced at any time and returns an
 * empty nickname while none is set.
 */
#include "usb/nickname_lookup.h"

#include <utility>

namespace tavlink {
namespace {
// A function-local static, so the empty std::function exists on first use, before any
// setNicknameLookup call.
NicknameLookup& installed() {
    static NicknameLookup lookup;
    return lookup;
}
}  // namespace

void setNicknameLookup(NicknameLookup lookup) { installed() = std::move(lookup); }

std::string lookupNickname(std::uint32_t address, std::uint16_t vendorId, std::uint16_t productId,
                           const std::string& serial) {
    const NicknameLookup& lookup = installed();
    // An empty std::function gives "" rather than throwing std::bad_function_call.
    return lookup ? lookup(address, vendorId, productId, serial) : std::string();
}

}  // namespace tavlink
