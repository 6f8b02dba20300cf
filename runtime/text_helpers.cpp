/*
 * Stateless text and socket-address helpers. They cover substring replacement, numeric address
 * text, comma-list counting, ASCII case-insensitive search, and a strtol-like parse that also
 * reports where the digits end, along with clamping to int and hex digit values. They take
 * string_view input and report failure through an empty optional instead of errno.
 */
#include "runtime/text_helpers.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <climits>
#include <cstring>

namespace tavlink {

std::string replaceAll(std::string_view text, std::string_view token, std::string_view value) {
    std::string out;
    // An empty token would match at every position, so the text is returned unchanged.
    if (token.empty()) return std::string(text);
    std::size_t pos = 0;
    while (true) {
        std::size_t hit = text.find(token, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        out.append(value);
        // The search resumes after the matched token. Replacing "a" with "aa" in "aa" therefore
        // gives "aaaa" rather than looping forever.
        pos = hit + token.size();
    }
    out.append(text.substr(pos));
    return out;
}

std::optional<std::string> addressToText(const sockaddr* address, socklen_t length) {
    char buffer[INET6_ADDRSTRLEN] = {};
    if (address == nullptr) return std::nullopt;
    if (address->sa_family == AF_INET) {
        // The length is checked before copying, so a caller's buffer shorter than the structure is
        // never read past its end.
        if (length < static_cast<socklen_t>(sizeof(sockaddr_in))) return std::nullopt;
        sockaddr_in in4;
        // Copying into a local struct avoids relying on the caller's buffer being aligned for
        // sockaddr_in.
        std::memcpy(&in4, address, sizeof(in4));
        if (!inet_ntop(AF_INET, &in4.sin_addr, buffer, sizeof(buffer))) return std::nullopt;
        return std::string(buffer);
    }
    // Any family other than AF_INET is handled as IPv6.
    if (length < static_cast<socklen_t>(sizeof(sockaddr_in6))) return std::nullopt;
    sockaddr_in6 in6;
    std::memcpy(&in6, address, sizeof(in6));
    const unsigned char* bytes = in6.sin6_addr.s6_addr;
    static const unsigned char mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(bytes, mappedPrefix, sizeof(mappedPrefix)) == 0) {
        if (!inet_ntop(AF_INET, bytes + 12, buffer, sizeof(buffer))) return std::nullopt;
        return std::string(buffer);
    }
    if (!inet_ntop(AF_INET6, &in6.sin6_addr, buffer, sizeof(buffer))) return std::nullopt;
    return std::string(buffer);
}

std::optional<std::string> addressToText(const sockaddr_storage& address) {
    // The full size of sockaddr_storage passes both length checks above.
    return addressToText(reinterpret_cast<const sockaddr*>(&address), sizeof(address));
}

namespace {
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::size_t countListEntries(std::string_view list) {
    if (list.empty()) return 0;
    std::size_t entries = 1;
    // One entry plus one per comma, so "a,,b" gives 3 and "," gives 2.
    for (char c : list) entries += c == ',';
    return entries;
}

std::optional<std::size_t> strCaseFind(std::string_view text, std::string_view part) {
    // An empty part is found at position 0, as std::string::find does.
    if (part.empty()) return 0;
    if (part.size() > text.size()) return std::nullopt;
    // A plain scan of every start position, comparing each character pair after ASCII lowering.
    for (std::size_t i = 0; i + part.size() <= text.size(); ++i) {
        std::size_t j = 0;
        while (j < part.size() && lowerAscii(text[i + j]) == lowerAscii(part[j])) ++j;
        if (j == part.size()) return i;
    }
    return std::nullopt;
}

std::optional<LeadingInteger> parseLeadingInteger(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    std::size_t digitsStart = i;
    unsigned long long magnitude = 0;
    bool overflow = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        unsigned digit = static_cast<unsigned>(text[i] - '0');
        // Tested before the multiply. After an overflow the remaining digits are still consumed,
        // so end still lands after the last digit.
        if (magnitude > (ULLONG_MAX - digit) / 10) overflow = true;
        else magnitude = magnitude * 10 + digit;
        ++i;
    }
    if (i == digitsStart) return std::nullopt;
    long long value;
    if (negative) {
        // The negative side reaches one further. A magnitude of 9223372036854775808 is formed in
        // unsigned arithmetic and gives exactly LLONG_MIN.
        value = (overflow || magnitude > static_cast<unsigned long long>(LLONG_MAX) + 1ULL)
                    ? LLONG_MIN
                    : static_cast<long long>(0ULL - magnitude);
    } else {
        value = (overflow || magnitude > static_cast<unsigned long long>(LLONG_MAX)) ? LLONG_MAX
                                                                                    : static_cast<long long>(magnitude);
    }
    // end counts from the start of text, including skipped white space and the sign. For " -12x",
    // value is -12 and end is 4.
    return LeadingInteger{value, i};
}

int saturateToInt(long long value) {
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace tavlink
