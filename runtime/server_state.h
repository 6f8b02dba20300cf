#pragma once
// What main reads once at start-up and the rest of the server reads without a
// lock afterwards (main writes it before starting the threads that read it).
#include <mutex>
#include <optional>
#include <string>

#include "runtime/secret_text.h"

namespace tavlink {

struct BuildProfile {
    const char* defaultServerName = "Nimbrel";
    const char* defaultAutoAttachToKernel = "1";
    bool mayControlAutoprobe = true;
};
inline constexpr BuildProfile kBuildProfile{};

inline constexpr unsigned kVersionMajor = 4;
inline constexpr unsigned kVersionMinor = 7;
inline constexpr unsigned kVersionPatch = 7;
inline constexpr const char* kProductName = "Tavrel USB Server";
inline constexpr const char* kEditionText = "Nimbrel (Optimized build)";
inline constexpr const char* kBuildDate = "Mar 26 2025";
inline constexpr const char* kBuildTime = "07:42:34";

enum class RunState : int { Starting = 0, Initialised = 1, Running = 4, Stopped = 5, Failed = 6 };

struct ServerState {
    std::string hardwareId;
    RunState runState = RunState::Starting;
    std::mutex identityLock;
    std::optional<std::string> sslCert;
    std::optional<std::string> sslCaFile;
    std::optional<std::string> sslCrlFile;
    // Replaced while the server runs; read and written only through the
    // two functions below, under its own lock (innermost).
    std::optional<SecretText> remoteAdminPassword;
    std::mutex remoteAdminPasswordLock;
    bool sslUseClientCerts = false;
    bool remoteAdmin = false;
    bool hideClientInfo = false;
    bool useAvahi = false;
};

struct RunSettings {
    bool enableIsoZeroCopy = false;
    bool enableBulkIntZeroCopy = false;
    int minIsoZeroCopySize = 16384;
    int minBulkIntZeroCopySize = 16384;
    int pingTimeout = 9;
    bool traceMsgs = false;
    int controlTimeout = 3;
    bool udevMode = false;
};

ServerState& serverState();
std::optional<SecretText> copyRemoteAdminPassword();
// The password let go is wiped.
void replaceRemoteAdminPassword(std::optional<SecretText> password);
RunSettings& runSettings();

}  // namespace tavlink
