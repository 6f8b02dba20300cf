/*
 * Converts bytes to and from base58 text by treating them as one big-endian number. Decoding
 * multiplies a fixed-size array by 58 for each digit; encoding divides by 58 into a growing digit
 * list.
 */
#include "farlink/base58.h"

#include <cstring>
#include <vector>

namespace tavlink {

bool decodeBase58(std::string_view text, std::uint8_t* out, std::size_t size) {
    std::size_t start = 0;
    while (start < text.size() && text[start] == '1') ++start;
    std::vector<std::uint8_t> value(size, 0);
    for (std::size_t i = start; i < text.size(); ++i) {
        const char* at = std::strchr(kBase58Alphabet, text[i]);
        // strchr also matches the terminating NUL, so the second test keeps an embedded '\0' in
        // text from counting as a digit.
        if (!at || text[i] == '\0') return false;
        unsigned carry = static_cast<unsigned>(at - kBase58Alphabet);
        for (std::size_t j = size; j-- > 0;) {
            carry += 58u * value[j];
            value[j] = static_cast<std::uint8_t>(carry);
            carry >>= 8;
        }
        // A carry left over means the value needs more than size bytes. With size 1, "5R" gives
        // 4*58+24 = 256, which leaves carry 1 and fails.
        if (carry != 0) return false;
    }
    if (size) std::memcpy(out, value.data(), size);
    return true;
}

std::string encodeBase58(const std::uint8_t* bytes, std::size_t size) {
    std::size_t zeros = 0;
    while (zeros < size && bytes[zeros] == 0) ++zeros;
    std::vector<std::uint8_t> digits;  // least significant first
    for (std::size_t i = zeros; i < size; ++i) {
        unsigned carry = bytes[i];
        for (auto& digit : digits) {
            carry += 256u * digit;
            digit = static_cast<std::uint8_t>(carry % 58);
            carry /= 58;
        }
        while (carry) {
            digits.push_back(static_cast<std::uint8_t>(carry % 58));
            carry /= 58;
        }
    }
    // Each leading zero byte becomes a "1". For {0x00, 0x3A}, the zero gives "1" and 58 = 1*58+0
    // gives "21", so the result is "121".
    std::string text(zeros, '1');
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) text += kBase58Alphabet[*it];
    return text;
}

}  // namespace tavlink
