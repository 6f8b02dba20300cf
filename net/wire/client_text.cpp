/*
 * Checks texts a client wants stored and edits comma-separated lists of them. listEntries splits a
 * list into views, appendListItem and removeListItem rebuild it entry by entry, and payloadText
 * takes a NUL-terminated text out of a payload.
 */
#include "net/wire/client_text.h"

#include <cstring>
#include <vector>

namespace tavlink {
namespace {

std::vector<std::string_view> listEntries(std::string_view list) {
    std::vector<std::string_view> entries;
    // An empty list has no entries, but a non-empty one keeps empty entries: "a,,b" gives a, an
    // empty entry and b.
    if (list.empty()) return entries;
    std::size_t start = 0;
    while (true) {
        std::size_t comma = list.find(',', start);
        entries.push_back(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return entries;
}

}  // namespace

bool storableClientText(std::string_view text, bool listItem) {
    for (unsigned char c : text) {
        // Iterating as unsigned char keeps bytes from 0x80 up allowed instead of reading them as
        // negative.
        if (c < 0x20 || c == 0x7f) return false;
        if (listItem && c == ',') return false;
    }
    return text.find("${") == std::string_view::npos;
}

bool payloadText(const unsigned char* payload, std::size_t length, std::string& out) {
    const void* nul = std::memchr(payload, 0, length);
    if (nul == nullptr) return false;
    out.assign(reinterpret_cast<const char*>(payload), static_cast<const unsigned char*>(nul) - payload);
    return true;
}

bool appendListItem(std::string& list, std::string_view item, std::size_t maxEntries) {
    // The entries view the list's own bytes, so matching and the size check finish before the list
    // changes.
    const std::vector<std::string_view> entries = listEntries(list);
    for (std::string_view entry : entries) {
        if (entry == item) return true;
    }
    if (entries.size() >= maxEntries) return false;
    // No comma before the first item: appending "x" to "a" gives "a,x", and to "" gives "x".
    if (!list.empty()) list += ',';
    list += item;
    return true;
}

void removeListItem(std::string& list, std::string_view item) {
    std::string kept;
    for (std::string_view entry : listEntries(list)) {
        if (entry == item) continue;
        if (!kept.empty()) kept += ',';
        kept += entry;
    }
    list = std::move(kept);
}

}  // namespace tavlink
