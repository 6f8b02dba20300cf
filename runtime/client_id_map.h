#pragma once
#include <string>
#include <string_view>
#include <vector>


namespace tavlink {

struct ClientIdMapEntry {
    std::string from;  // at most 63 characters
    std::string to;
};

// Pairs of "from,to" tokens from the ClientIdMap value; empty tokens are skipped.
std::vector<ClientIdMapEntry> parseClientIdMap(std::string_view value);
// The process-wide list, filled at start-up from ClientIdMap.
std::vector<ClientIdMapEntry>& clientIdMap();
void loadClientIdMap();
// The mapped id, or the id itself when no entry names it.
std::string mapClientId(std::string_view clientId);

}  // namespace tavlink
