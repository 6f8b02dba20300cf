#pragma once
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavlink {

// Every occurrence of token replaced, left to right; inserted text is not searched again.
std::string replaceAll(std::string_view text, std::string_view token, std::string_view value);

// Numeric text of an IPv4 or IPv6 socket address; an IPv4-mapped IPv6 address
// gives the dotted quad. None when the text cannot be formed.
std::optional<std::string> addressToText(const sockaddr_storage& address);
std::optional<std::string> addressToText(const sockaddr* address, socklen_t length);

// Entries of a comma-separated list, empty ones included; 0 for an empty text.
std::size_t countListEntries(std::string_view list);

// Position of the first occurrence of part in text, ignoring ASCII case.
std::optional<std::size_t> strCaseFind(std::string_view text, std::string_view part);

// strtol-style: optional white space and sign, then digits up to the first
// non-digit. None without any digit. Values beyond 64 bits saturate.
struct LeadingInteger {
    long long value;
    std::size_t end;  // offset after the last digit
};
std::optional<LeadingInteger> parseLeadingInteger(std::string_view text);

// Clamped to the i32 range.
int saturateToInt(long long value);

// 0 to 15 for a hexadecimal digit of either case, -1 for any other character.
int hexDigitValue(char c);

}  // namespace tavlink
