/*
 * Each accessor returns a single process-wide object kept in a function-local static. The password
 * functions hold the password's own lock, so a reader gets a separate SecretText while another
 * thread may replace the stored one.
 */
#include "runtime/server_state.h"

#include <utility>

namespace tavlink {

ServerState& serverState() {
    static ServerState state;
    return state;
}

std::optional<SecretText> copyRemoteAdminPassword() {
    ServerState& state = serverState();
    std::lock_guard<std::mutex> guard(state.remoteAdminPasswordLock);
    if (!state.remoteAdminPassword) return std::nullopt;
    // The new SecretText is built from the stored text while the lock is still held.
    return SecretText(std::string_view(state.remoteAdminPassword->text()));
}

void replaceRemoteAdminPassword(std::optional<SecretText> password) {
    ServerState& state = serverState();
    std::lock_guard<std::mutex> guard(state.remoteAdminPasswordLock);
    state.remoteAdminPassword = std::move(password);
}

RunSettings& runSettings() {
    static RunSettings settings;
    return settings;
}

}  // namespace tavlink
