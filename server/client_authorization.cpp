/*
 * Runs the administrator's ClientAuthorization and ClientDeauthorization shell commands through
 * the hook shell, each with placeholder pairs filled from a subject struct, and turns the
 * authorization command's exit code into a bind result. Both commands share the device and client
 * placeholders built by one template. Authorization also gets the password secret, binding count,
 * host name and address. Helpers split a device password into secret and client id, check it for
 * control bytes, and name bind results for log lines.
 */
#include "server/client_authorization.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/event_hooks.h"
#include "runtime/logger.h"
#include "runtime/text_helpers.h"

namespace tavlink {
namespace {

// Four zero-padded lowercase hex digits; the 8-byte buffer holds them and the terminator.
std::string hex4(std::uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof(text), "%04x", static_cast<unsigned>(value));
    return text;
}

}  // namespace

std::optional<std::string> clientIpText(const sockaddr_storage& peer) {
    std::optional<std::string> text = addressToText(peer);
    // An address that cannot be turned into text stays none and passes through as is.
    if (text && text->size() > 64) text->resize(64);
    return text;
}

const char* bindResultName(int result) {
    switch (result) {
        case kBindOk:
            return "BIND_OK";
        case kBindError:
            return "BIND_ERROR";
        case kBindUnauthorized:
            return "BIND_UNAUTHORIZED";
        case kBindPasswordRequired:
            return "BIND_PASSWORD_REQUIRED";
        // kBindUnknownError has no case of its own, so it logs under this name like any unlisted
        // value.
        default:
            return "BIND UNKNOWN ERROR";
    }
}

// A 40-character password gives a 32-character secret and an 8-character client id. A password of
// 32 characters or fewer gives no client id at all, not an empty one. Characters past 95 are
// dropped.
DevicePasswordParts splitDevicePassword(std::string_view password) {
    DevicePasswordParts parts;
    parts.secret = std::string(password.substr(0, kPasswordSecretLength));
    if (password.size() > kPasswordSecretLength) {
        parts.clientId = std::string(password.substr(kPasswordSecretLength, kClientIdMax));
    }
    return parts;
}

bool isAcceptableDevicePassword(std::string_view password) {
    // Cast through unsigned char, so bytes of 0x80 and above pass, and an empty password is
    // acceptable.
    for (unsigned char c : password) {
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

namespace {

// The placeholders both authorization commands share.
template <typename Subject>
HookPairs deviceClientPairs(const Subject& subject) {
    // Compiles for either subject type because both carry these members by the same names.
    HookPairs pairs;
    pairs.emplace_back("$VENDOR_ID$", hex4(subject.vendorId));
    pairs.emplace_back("$PRODUCT_ID$", hex4(subject.productId));
    pairs.emplace_back("$CLIENT_ID$", subject.clientId);
    pairs.emplace_back("$CLIENT_IP$", subject.peerIp);
    pairs.emplace_back("$PRODUCT_SERIAL$", subject.serial);
    pairs.emplace_back("$DEVPATH$", subject.devicePath);
    pairs.emplace_back("$NICKNAME$", subject.nickname);
    return pairs;
}

// Logs why a command did not run to an exit status; true when it did.
}  // namespace

int runClientAuthorization(std::string_view command, const AuthorizationSubject& subject) {
    HookPairs pairs = deviceClientPairs(subject);
    pairs.emplace_back("$PASSWORD$", subject.secret);
    // Reduced modulo 256, so 300 bindings show as 44.
    pairs.emplace_back("$NUM_BINDINGS$", std::to_string(subject.bindingsHeld % 256));
    pairs.emplace_back("$CLIENT_HOSTNAME$", subject.clientHost);
    pairs.emplace_back("$ADDRESS$", std::to_string(subject.address));

    ShellResult run = runHookShell(command, pairs);
    // A command that did not exit normally has already been logged by hookShellExited and answers
    // as a plain error.
    if (!hookShellExited(run, "client authorization", "client authorization")) return kBindError;
    int code = statusUpperByte(run.status);
    // Exit 1 authorizes, 0 refuses, 2 asks for a password and 3 reports an unknown error.
    switch (code) {
        case 0:
            return kBindUnauthorized;
        case 1:
            return kBindOk;
        case 2:
            return kBindPasswordRequired;
        case 3:
            return kBindUnknownError;
        default:
            logError("Unknown return value %d from clientAuthorization", code);
            return kBindError;
    }
}

void runClientDeauthorization(std::string_view command, const DeauthorizationSubject& subject) {
    // The exit status is not used. The call only logs a command that did not run to completion.
    hookShellExited(runHookShell(command, deviceClientPairs(subject)), "client deauthorization",
                    "client deauthorization");
}

}  // namespace tavlink
