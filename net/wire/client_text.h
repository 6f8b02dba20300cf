#pragma once
// Texts a client sends that end up in config.ini, and the list editors that
// store them. A list is comma separated and compared entry by entry.
#include <string>
#include <string_view>

namespace tavlink {

// Bytes below 0x20, 0x7f and "${" are refused everywhere (they would break a
// line or be expanded on reading); a list item also refuses ",".
bool storableClientText(std::string_view text, bool listItem);

// A text payload up to its first NUL; none when the NUL is missing.
bool payloadText(const unsigned char* payload, std::size_t length, std::string& out);

// Adds the item unless an entry equals it. False, leaving the list as it
// was, when the item is new and the list already holds maxEntries entries.
bool appendListItem(std::string& list, std::string_view item, std::size_t maxEntries);
// Removes every entry equal to the item.
void removeListItem(std::string& list, std::string_view item);

}  // namespace tavlink
