#pragma once
// The start-up look over config.ini: one warning for every value that cannot
// mean what it says, with the value as read and the value the server uses
// (a key nothing reads is named with its line, never with its value). It
// changes no reading.
#include <string>
#include <string_view>

namespace tavlink {

class ConfigStore;

// False when a port cannot be used; each such key is logged as an error.
bool reviewConfiguration(const ConfigStore& store);

// The known key within two edits of key (ignoring ASCII case), or "".
std::string closestKnownConfigKey(std::string_view key);

}  // namespace tavlink
