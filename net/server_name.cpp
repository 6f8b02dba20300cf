/*
 * Forms the server's name from configuration, filling in the host name or the hardware serial, and
 * decodes base58 identity settings into fixed-size big-endian numbers.
 */
#include "net/server_name.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/config_store.h"
#include "runtime/logger.h"
#include "runtime/server_state.h"
#include "runtime/text_helpers.h"

namespace tavlink {
namespace {

constexpr std::size_t kServerNameMax = 127;
constexpr std::size_t kHostTextMax = 254;
constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

std::string hostText() {
    std::string configured = getConfigString("Hostname", "$HOSTNAME$").value_or("$HOSTNAME$");
    if (configured != "$HOSTNAME$") return configured.substr(0, kHostTextMax);
    // The zero-filled buffer is longer than the kHostTextMax bytes gethostname may write, and
    // strnlen is bounded by them, so the length stays within the name even when it is cut without
    // a terminator.
    char name[kHostTextMax + 2] = {};
    if (::gethostname(name, kHostTextMax) != 0) {
        int e = errno;
        logError("Error %d calling gethostname, %s", e, strerror(e));
        return "";
    }
    return std::string(name, strnlen(name, kHostTextMax));
}

}  // namespace

std::string formServerName() {
    std::string name = getConfigString("ServerName", kBuildProfile.defaultServerName).value_or("");
    // Only one placeholder kind is filled: $HOSTNAME$ wins, and $SERIAL$ stays as written while no
    // hardware id is known.
    if (name.find("$HOSTNAME$") != std::string::npos) {
        name = replaceAll(name, "$HOSTNAME$", hostText());
    } else if (name.find("$SERIAL$") != std::string::npos) {
        ServerState& state = serverState();
        std::lock_guard<std::mutex> guard(state.identityLock);
        if (!state.hardwareId.empty()) name = replaceAll(name, "$SERIAL$", state.hardwareId);
    }
    if (name.size() > kServerNameMax) name.resize(kServerNameMax);
    return name;
}

bool decodeBase58Number(std::string_view text, std::uint8_t* out, std::size_t size) {
    std::vector<std::uint8_t> value(size, 0);
    std::size_t i = 0;
    while (i < text.size() && text[i] == '1') ++i;
    for (; i < text.size(); ++i) {
        std::size_t digit = kAlphabet.find(text[i]);
        if (digit == std::string_view::npos) return false;
        unsigned carry = static_cast<unsigned>(digit);
        for (std::size_t b = size; b-- > 0;) {
            carry += static_cast<unsigned>(value[b]) * 58;
            value[b] = static_cast<std::uint8_t>(carry);
            carry >>= 8;
        }
        // A carry left past the first byte means more than size bytes are needed.
        if (carry != 0) return false;
    }
    // Text with no digit past the leading '1's writes all zeros and succeeds.
    std::memcpy(out, value.data(), size);
    return true;
}

void readFarlinkIdentityFields(std::uint8_t* id16, std::uint8_t* pin4) {
    if (std::optional<std::string> id = getConfigString("FarlinkId")) decodeBase58Number(*id, id16, 16);
    if (std::optional<std::string> pin = getConfigString("FarlinkPin")) decodeBase58Number(*pin, pin4, 4);
}

}  // namespace tavlink
