#include "runtime/server_state.h"

namespace tavlink {

ServerState& serverState() {
    static ServerState state;
    return state;
}

RunSettings& runSettings() {
    static RunSettings settings;
    return settings;
}

}  // namespace tavlink
