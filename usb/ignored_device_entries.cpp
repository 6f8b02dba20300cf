/*
 * Reads and extends the comma-separated IgnoredDevices value: parseEntry splits an item into
 * hexadecimal vendor and product ids, read by leadingHex, plus an optional serial, and
 * ignoredDevicesAdding checks every item for one already covering the device before appending.
 */
#include "usb/ignored_device_entries.h"

#include <cstdio>

#include "runtime/text_helpers.h"

namespace tavlink {
namespace {

// strtoul-style hexadecimal number at the start of text (after blanks, with
// an optional 0x); pos moves past it.
unsigned long leadingHex(std::string_view text, std::size_t& pos) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    // The 0x prefix is skipped only when a hex digit follows, so "0x" alone reads as the single
    // digit 0 and pos stops at the x.
    if (pos + 1 < text.size() && text[pos] == '0' && (text[pos + 1] == 'x' || text[pos + 1] == 'X') &&
        pos + 2 < text.size() && hexDigitValue(text[pos + 2]) >= 0) {
        pos += 2;
    }
    unsigned long value = 0;
    while (pos < text.size() && hexDigitValue(text[pos]) >= 0) {
        value = (value << 4) | static_cast<unsigned long>(hexDigitValue(text[pos]));
        // Only the low 32 bits are kept, so "123456789" reads as 0x23456789.
        value &= 0xffffffffUL;
        ++pos;
    }
    return value;
}

struct Entry {
    bool valid = false;  // holds the "/" between the ids
    unsigned long vendorId = 0;
    unsigned long productId = 0;
    std::optional<std::string_view> serial;
};

Entry parseEntry(std::string_view item) {
    Entry entry;
    std::size_t pos = 0;
    entry.vendorId = leadingHex(item, pos);
    // The first "/" anywhere in the item counts; without one the entry is invalid and matches
    // nothing.
    std::size_t slash = item.find('/');
    if (slash == std::string_view::npos) return entry;
    entry.valid = true;
    pos = slash + 1;
    entry.productId = leadingHex(item, pos);
    // A serial counts only when a "/" directly follows the product digits; "1d6b/2 x" has none.
    if (pos < item.size() && item[pos] == '/') {
        entry.serial = item.substr(pos + 1, kIgnoreSerialMax);
    }
    return entry;
}

}  // namespace

std::optional<std::string> ignoredDevicesAdding(std::string_view current, std::uint16_t vendorId,
                                                std::uint16_t productId, const std::optional<std::string>& serial) {
    std::string_view rest = current;
    while (true) {
        std::size_t comma = rest.find(',');
        Entry entry = parseEntry(rest.substr(0, comma));
        if (entry.valid && entry.vendorId == vendorId && entry.productId == productId) {
            // An entry without a serial covers all serials of that vendor/product; otherwise the
            // serials must match after the same kIgnoreSerialMax cut.
            if (!entry.serial) return std::nullopt;
            if (serial && std::string_view(*serial).substr(0, kIgnoreSerialMax) == *entry.serial) return std::nullopt;
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    std::string value(current);
    if (!value.empty()) value += ',';
    char ids[24];
    // "%x" writes lower case without leading zeros, e.g. 0x046D/0x0001 becomes "46d/1".
    std::snprintf(ids, sizeof(ids), "%x/%x", static_cast<unsigned>(vendorId), static_cast<unsigned>(productId));
    value += ids;
    if (serial) {
        value += '/';
        value += std::string_view(*serial).substr(0, kIgnoreSerialMax);
    }
    return value;
}

bool isAcceptableIgnoreSerial(std::string_view serial) {
    for (unsigned char c : serial) {
        if (c < 0x20 || c == 0x7f || c == ',') return false;
    }
    return serial.find("${") == std::string_view::npos;
}

}  // namespace tavlink
