/*
 * Parses the ClientIdMap setting into from/to pairs held in one process-wide list, and maps a
 * client id through the first entry whose from matches it ignoring ASCII case; an id that no entry
 * names comes back unchanged.
 */
#include "runtime/client_id_map.h"

#include "runtime/config_store.h"
#include "runtime/logger.h"

namespace tavlink {
namespace {
constexpr std::size_t kMaxIdLength = 63;
}

std::vector<ClientIdMapEntry> parseClientIdMap(std::string_view value) {
    std::vector<std::string_view> tokens;
    std::size_t start = 0;
    // Runs once past the last comma so the final token is taken; with "a,,b,c" the tokens are a, b
    // and c, giving the pair (a, b) before the unpaired c stops the parse.
    while (start <= value.size()) {
        std::size_t comma = value.find(',', start);
        std::string_view token = value.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                      : comma - start);
        if (!token.empty()) tokens.push_back(token);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    std::vector<ClientIdMapEntry> entries;
    for (std::size_t i = 0; i < tokens.size(); i += 2) {
        // An unpaired token, or one too long for an id, ends the parsing; earlier pairs stay.
        if (i + 1 >= tokens.size() || tokens[i].size() > kMaxIdLength || tokens[i + 1].size() > kMaxIdLength) {
            logError("Invalid format for %s", "ClientIdMap");
            break;
        }
        entries.push_back({std::string(tokens[i]), std::string(tokens[i + 1])});
    }
    return entries;
}

std::vector<ClientIdMapEntry>& clientIdMap() {
    static std::vector<ClientIdMapEntry> map;
    return map;
}

void loadClientIdMap() {
    clientIdMap().clear();
    // The list is emptied first, so a missing ClientIdMap leaves no entries from an earlier load.
    if (auto value = getConfigRaw("ClientIdMap")) clientIdMap() = parseClientIdMap(*value);
}

std::string mapClientId(std::string_view clientId) {
    for (const auto& entry : clientIdMap()) {
        if (equalsIgnoreCase(entry.from, clientId)) return entry.to;
    }
    return std::string(clientId);
}

}  // namespace tavlink
