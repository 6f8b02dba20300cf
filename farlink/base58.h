#pragma once
// Base58 texts of the Farlink identity: the bytes are one big-endian number,
// digits most significant first, each leading zero byte written as "1".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavlink {

inline constexpr const char* kBase58Alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Decodes into size bytes, right-aligned big-endian. Leading "1"s add nothing;
// false (out untouched) for a character outside the alphabet or a value that
// does not fit.
bool decodeBase58(std::string_view text, std::uint8_t* out, std::size_t size);
std::string encodeBase58(const std::uint8_t* bytes, std::size_t size);

}  // namespace tavlink
