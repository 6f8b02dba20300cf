/*
 * Holds the table of every recognised configuration key, with the kind of value it takes and
 * whether it is secret, and looks keys up in it. A lookup splits the key at its first dot and
 * matches the part before it against the table ignoring ASCII case. It accepts a dotted tail only
 * for device-hook rows, and only when the tail is one or two groups of four hexadecimal digits.
 */
#include "runtime/config_keys.h"

#include <array>
#include <cctype>

#include "runtime/config_store.h"

namespace tavlink {
namespace {

using Kind = ConfigKeyKind;

// A lookup searches this table in order and stops at the first row whose name matches, so a row's
// position decides which row is returned; rows with true in the third field are the secret ones.
constexpr std::array kKnownKeys = {
    KnownConfigKey{"AllowedDevices", Kind::Text},
    KnownConfigKey{"AutoAttachToKernel", Kind::Switch},
    KnownConfigKey{"ClaimPort", Kind::Text},
    KnownConfigKey{"ClaimPorts", Kind::Switch},
    KnownConfigKey{"ClientAuthorization", Kind::Text},
    KnownConfigKey{"ClientDeauthorization", Kind::Text},
    KnownConfigKey{"ClientIdMap", Kind::Text},
    KnownConfigKey{"CompressionLimit", Kind::Number},
    KnownConfigKey{"ControlTimeout", Kind::Number},
    KnownConfigKey{"DeviceNicknames", Kind::Text},
    KnownConfigKey{"DisableFarlink", Kind::Switch},
    KnownConfigKey{"DNSFriendlyName", Kind::Text},
    KnownConfigKey{"EnableBulkIntZeroCopy", Kind::Switch},
    KnownConfigKey{"EnableIsoZeroCopy", Kind::Switch},
    KnownConfigKey{"Farlink", Kind::Switch},
    KnownConfigKey{"FarlinkHostname", Kind::Text},
    KnownConfigKey{"FarlinkId", Kind::Text, true},
    KnownConfigKey{"FarlinkPin", Kind::Text, true},
    KnownConfigKey{"FarlinkPort", Kind::ServicePort},
    KnownConfigKey{"HideClientInfo", Kind::Switch},
    KnownConfigKey{"Hostname", Kind::Text},
    KnownConfigKey{"IgnoredBuses", Kind::Text},
    KnownConfigKey{"IgnoredDevices", Kind::Text},
    KnownConfigKey{"MDNSServiceName", Kind::Text},
    KnownConfigKey{"MinBulkIntZeroCopySize", Kind::Number},
    KnownConfigKey{"MinIsoZeroCopySize", Kind::Number},
    KnownConfigKey{"NetworkInterface", Kind::Text},
    KnownConfigKey{"OnAddReverseClient", Kind::Text},
    KnownConfigKey{"OnDeviceIgnore", Kind::Text},
    KnownConfigKey{"OnDeviceKick", Kind::Text},
    KnownConfigKey{"OnDeviceUnignore", Kind::Text},
    KnownConfigKey{"OnRemoveReverseClient", Kind::Text},
    KnownConfigKey{"OnServerRename", Kind::Text},
    KnownConfigKey{"PingInterval", Kind::Number},
    KnownConfigKey{"PingTimeout", Kind::Number},
    KnownConfigKey{"RemoteAdmin", Kind::Switch},
    KnownConfigKey{"RemoteAdminCertificates", Kind::Text},
    KnownConfigKey{"RemoteAdminPassword", Kind::Text, true},
    KnownConfigKey{"RemoteAdminScript", Kind::Text},
    KnownConfigKey{"RemoteExecTimeout", Kind::Number},
    KnownConfigKey{"ReverseClients", Kind::Text},
    KnownConfigKey{"ReverseClientsPort", Kind::Port},
    KnownConfigKey{"ReverseClientsRetryPeriod", Kind::Number},
    KnownConfigKey{"ServerName", Kind::Text},
    KnownConfigKey{"SSLCAFile", Kind::Text},
    KnownConfigKey{"SSLCert", Kind::Text},
    KnownConfigKey{"SSLCRLFile", Kind::Text},
    KnownConfigKey{"SSLPort", Kind::Port},
    KnownConfigKey{"SSLReverseClients", Kind::Text},
    KnownConfigKey{"SSLReverseClientsPort", Kind::Port},
    KnownConfigKey{"SSLUseClientCerts", Kind::Switch},
    KnownConfigKey{"TCPPort", Kind::Port},
    KnownConfigKey{"TraceMsgs", Kind::Switch},
    KnownConfigKey{"UdevMode", Kind::Switch},
    KnownConfigKey{"UseAVAHI", Kind::Switch},
    KnownConfigKey{"onClientConnect", Kind::NotifyingHook},
    KnownConfigKey{"onClientDisconnect", Kind::NotifyingHook},
    KnownConfigKey{"onReset", Kind::DeviceHook},
    KnownConfigKey{"onResetEp", Kind::DeviceHook},
    KnownConfigKey{"onClearHalt", Kind::DeviceHook},
    KnownConfigKey{"onSetConfiguration", Kind::DeviceHook},
    KnownConfigKey{"onBind", Kind::DeviceHook},
    KnownConfigKey{"onUnbind", Kind::DeviceHook},
    KnownConfigKey{"onPassToKernel", Kind::DeviceHook},
    KnownConfigKey{"onDeviceUnplug", Kind::DeviceHook},
    KnownConfigKey{"onEnumeration", Kind::DeviceHook},
    KnownConfigKey{"onChangeNickname", Kind::DeviceHook},
};

bool isHex4(std::string_view text) {
    if (text.size() != 4) return false;
    for (char c : text) {
        // The cast keeps bytes above 0x7f from reaching isxdigit as negative values; hexadecimal
        // digits in either case are accepted.
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

}  // namespace

// The span points into the static table, so it stays valid for the whole run.
std::span<const KnownConfigKey> knownConfigKeys() { return kKnownKeys; }

bool isDeviceHookSuffix(std::string_view suffix) {
    if (suffix.empty() || suffix.front() != '.') return false;
    suffix.remove_prefix(1);
    if (isHex4(suffix)) return true;
    // Once the dot is dropped, the rest must be four hex digits, as in ".046d", or nine characters
    // with a dot at index 4, as in ".046d.c52b"; ".46d" and ".046d." both fail.
    return suffix.size() == 9 && suffix[4] == '.' && isHex4(suffix.substr(0, 4)) && isHex4(suffix.substr(5));
}

const KnownConfigKey* findKnownConfigKey(std::string_view key) {
    // With no dot, find returns npos and substr keeps the whole key as the name.
    const std::size_t dot = key.find('.');
    const std::string_view name = key.substr(0, dot);
    for (const KnownConfigKey& known : kKnownKeys) {
        if (!equalsIgnoreCase(known.name, name)) continue;
        if (dot == std::string_view::npos) return &known;
        // A matching name with a tail is accepted only as a device hook, so "onReset.046d" finds
        // the onReset row, while "TCPPort.1" or "onReset.xyz" yields nullptr without looking at
        // later rows.
        if (known.kind == Kind::DeviceHook && isDeviceHookSuffix(key.substr(dot))) return &known;
        return nullptr;
    }
    return nullptr;
}

}  // namespace tavlink
