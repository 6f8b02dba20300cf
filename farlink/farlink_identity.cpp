/*
 * Loads the Farlink Id and PIN from the configuration by decoding each base58 text into fixed-size
 * bytes. For any setting that is missing or fails to decode, it creates a fresh value and stores
 * its text. A new Id is copied from what readKernelUuid leaves in a 16-byte buffer, and kernel
 * randomness replaces it when that is all zeros. A new PIN comes from the FarlinkRandom generator.
 */
#include "farlink/farlink_identity.h"

#include <sys/random.h>

#include <algorithm>
#include <optional>
#include <random>

#include "farlink/base58.h"
#include "runtime/config_store.h"
#include "runtime/logger.h"
#include "runtime/server_identity.h"

namespace tavlink {
namespace {

template <std::size_t N>
bool allZero(const std::array<std::uint8_t, N>& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// getrandom may return fewer bytes than asked, so it is called in a loop. On an error or a zero
// return, std::random_device fills whatever is still missing.
void kernelRandom(std::uint8_t* out, std::size_t length) {
    std::size_t filled = 0;
    while (filled < length) {
        ssize_t n = ::getrandom(out + filled, length - filled, 0);
        if (n <= 0) break;
        filled += static_cast<std::size_t>(n);
    }
    if (filled == length) return;
    std::random_device device;
    for (std::size_t i = filled; i < length; ++i) out[i] = static_cast<std::uint8_t>(device());
}

FarlinkIdBytes createFarlinkId() {
    std::uint8_t uuid[16] = {};
    readKernelUuid(uuid);
    FarlinkIdBytes id;
    std::copy(std::begin(uuid), std::end(uuid), id.begin());
    // Every host without a readable UUID would otherwise share the all-zero Id.
    if (allZero(id)) kernelRandom(id.data(), id.size());
    // The new text is written back so that later loads read the same Id.
    setConfigProperty("FarlinkId", encodeBase58(id.data(), id.size()));
    return id;
}

FarlinkPinBytes createFarlinkPin(FarlinkRandom& random) {
    FarlinkPinBytes pin = drawFarlinkPin(random);
    setConfigProperty("FarlinkPin", encodeBase58(pin.data(), pin.size()));
    return pin;
}

// The decoded bytes; none when the setting is missing or does not decode
// (after the message), so the caller creates a new value.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> readIdentityText(std::string_view key, const char* undecodable) {
    // Only a failed decode is logged and replaced; any text that decodes is kept, whatever its
    // value.
    auto text = getConfigString(key);
    if (!text) return std::nullopt;
    std::array<std::uint8_t, N> bytes{};
    if (decodeBase58(*text, bytes.data(), N)) return bytes;
    logError("%s", undecodable);
    return std::nullopt;
}

}  // namespace

// A non-zero return from draw counts as failure and switches to kernel randomness; the loop
// redraws until some byte is non-zero.
FarlinkPinBytes drawFarlinkPin(FarlinkRandom& random) {
    FarlinkPinBytes pin{};
    do {
        if (random.draw(pin.data(), pin.size()) != 0) kernelRandom(pin.data(), pin.size());
    } while (allZero(pin));
    return pin;
}

FarlinkIdentity loadFarlinkIdentity(FarlinkRandom& random) {
    FarlinkIdentity identity;
    auto id = readIdentityText<kFarlinkIdSize>("FarlinkId", "Your FarlinkId could not be decoded, regenerating...");
    identity.id = id ? *id : createFarlinkId();
    auto pin =
        readIdentityText<kFarlinkPinSize>("FarlinkPin", "Your FarlinkPin could not be decoded, regenerating...");
    identity.pin = pin ? *pin : createFarlinkPin(random);
    return identity;
}

}  // namespace tavlink
