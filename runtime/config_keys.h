#pragma once
// Every key some part of the server reads from config.ini, with how it reads
// the value. The start-up review names any other key as unknown.
#include <span>
#include <string_view>

namespace tavlink {

enum class ConfigKeyKind {
    Switch,       // on only for exactly "1"
    Number,       // leading decimal integer
    Port,         // a number from 0 to 65535
    ServicePort,  // a port number, or a service name
    Text,
    NotifyingHook,  // a hook command a client may also remove or empty
    DeviceHook,     // also with ".vvvv" or ".vvvv.pppp" appended; clients may remove or empty it
};

struct KnownConfigKey {
    std::string_view name;
    ConfigKeyKind kind;
    bool secret = false;  // its value never goes to the log
};

std::span<const KnownConfigKey> knownConfigKeys();

// The table row of a key (ignoring ASCII case, device-hook suffixes
// included), or nullptr.
const KnownConfigKey* findKnownConfigKey(std::string_view key);

// ".vvvv" or ".vvvv.pppp", four hexadecimal digits each.
bool isDeviceHookSuffix(std::string_view suffix);

}  // namespace tavlink
