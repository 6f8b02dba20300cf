#include "runtime/server_state.h"

#include <algorithm>
#include <utility>

namespace tavlink {

ServerState& serverState() {
    static ServerState state;
    return state;
}

std::optional<std::string> copyRemoteAdminPassword() {
    ServerState& state = serverState();
    std::lock_guard<std::mutex> guard(state.remoteAdminPasswordLock);
    return state.remoteAdminPassword;
}

void replaceRemoteAdminPassword(std::optional<std::string> password) {
    ServerState& state = serverState();
    std::optional<std::string> old;
    {
        std::lock_guard<std::mutex> guard(state.remoteAdminPasswordLock);
        old = std::exchange(state.remoteAdminPassword, std::move(password));
    }
    if (old) std::fill(old->begin(), old->end(), '\0');
}

RunSettings& runSettings() {
    static RunSettings settings;
    return settings;
}

}  // namespace tavlink
