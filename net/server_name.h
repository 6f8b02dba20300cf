#pragma once
// Texts the server's own messages (server info, server announcement) carry
// about the server.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavlink {

// ServerName with "$HOSTNAME$" or else "$SERIAL$" replaced, at most 127 characters.
std::string formServerName();

// A base58 text (identity alphabet) as a big-endian number of `size` bytes.
// False, with out untouched, when a character is outside the alphabet or the
// value does not fit.
bool decodeBase58Number(std::string_view text, std::uint8_t* out, std::size_t size);

// FarlinkId (16 bytes) and FarlinkPin (4 bytes) from the configuration; a
// missing or undecodable setting leaves its field zero.
void readFarlinkIdentityFields(std::uint8_t* id16, std::uint8_t* pin4);

}  // namespace tavlink
