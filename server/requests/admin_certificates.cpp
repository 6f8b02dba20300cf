/*
 * Converts the comma-separated setting of client certificate fingerprints into 32-byte arrays, and
 * one array back into openssl-style text. parseFingerprintList splits the text on commas, trims
 * blanks and tabs from each item, and hands every non-empty item to parseFingerprint. The first
 * item that fails empties the list and is kept in badItem, so a caller sees either every
 * fingerprint or none. fingerprintText is the reverse direction, used for printing.
 */
#include "server/requests/admin_certificates.h"

#include "runtime/text_helpers.h"

namespace tavlink {
namespace {

std::string_view trimmed(std::string_view text) {
    const auto blank = [](char ch) { return ch == ' ' || ch == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// Each hex digit is shifted into the current byte high nibble first, so "A" then "B" give 0xAB.
// Colons are skipped wherever they stand.
std::optional<CertificateFingerprint> parseFingerprint(std::string_view item) {
    CertificateFingerprint fingerprint{};
    std::size_t digits = 0;
    for (char ch : item) {
        if (ch == ':') continue;
        const int value = hexDigitValue(ch);
        // The digit count is checked before the write, so a 65th digit fails here rather than
        // indexing past byte 31; a short item fails below instead.
        if (value < 0 || digits == 2 * fingerprint.size()) return std::nullopt;
        fingerprint[digits / 2] = static_cast<std::uint8_t>(fingerprint[digits / 2] << 4 | value);
        ++digits;
    }
    if (digits != 2 * fingerprint.size()) return std::nullopt;
    return fingerprint;
}

}  // namespace

FingerprintList parseFingerprintList(std::string_view text) {
    FingerprintList list;
    while (true) {
        const std::size_t comma = text.find(',');
        const std::string_view item = trimmed(text.substr(0, comma));
        // An empty item (a comma at the end, say) names nothing.
        if (!item.empty()) {
            std::optional<CertificateFingerprint> fingerprint = parseFingerprint(item);
            if (!fingerprint) {
                // Cleared so that a half-read list is never taken for the whole setting.
                list.fingerprints.clear();
                list.badItem = std::string(item);
                return list;
            }
            list.fingerprints.push_back(*fingerprint);
        }
        // npos marks the last item; substr(0, npos) above already took the rest of the text.
        if (comma == std::string_view::npos) return list;
        text.remove_prefix(comma + 1);
    }
}

std::string fingerprintText(const CertificateFingerprint& fingerprint) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (std::uint8_t byte : fingerprint) {
        if (!text.empty()) text += ':';
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xf];
    }
    return text;
}

}  // namespace tavlink
