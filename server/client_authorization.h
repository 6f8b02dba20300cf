#pragma once
// The administrator's ClientAuthorization and ClientDeauthorization commands,
// run at bind and unbind, and the bind result codes.
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavlink {

enum BindResult : int {
    kBindOk = 1,
    kBindError = -1,
    kBindUnauthorized = -4,
    kBindPasswordRequired = -7,
    kBindUnknownError = -8,
};

// The client's address as the bind and unbind commands and hooks see it: at most 64 characters.
std::optional<std::string> clientIpText(const sockaddr_storage& peer);

// The name a failed bind's log line carries.
const char* bindResultName(int result);

inline constexpr std::size_t kPasswordSecretLength = 32;
inline constexpr std::size_t kClientIdMax = 63;

// A device password: its first 32 characters are the secret; what follows
// (at most 63 characters) replaces the client id.
struct DevicePasswordParts {
    std::string secret;
    std::optional<std::string> clientId;
};
DevicePasswordParts splitDevicePassword(std::string_view password);

// Device passwords are stored only when they hold no byte below 0x20 and no 0x7f.
bool isAcceptableDevicePassword(std::string_view password);

struct AuthorizationSubject {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::string clientId;               // the password's tail or the connection's
    std::optional<std::string> peerIp;  // none: the placeholder stays as written
    std::string serial;
    std::string secret;
    std::string devicePath;
    std::string nickname;
    unsigned bindingsHeld = 0;
    std::string clientHost;
    std::uint32_t address = 0;
};

// Runs ClientAuthorization. kBindOk means go on with the capture; otherwise
// the bind result, the failure already logged.
int runClientAuthorization(std::string_view command, const AuthorizationSubject& subject);

struct DeauthorizationSubject {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::string clientId;
    std::optional<std::string> peerIp;
    std::string serial;
    std::string devicePath;
    std::string nickname;
};

// Runs ClientDeauthorization; only failures to run it are logged.
void runClientDeauthorization(std::string_view command, const DeauthorizationSubject& subject);

}  // namespace tavlink
