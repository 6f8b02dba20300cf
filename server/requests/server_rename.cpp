#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "net/client_text.h"
#include "net/connection_manager.h"
#include "runtime/config_store.h"
#include "runtime/event_hooks.h"
#include "runtime/log_rate_limit.h"
#include "runtime/logger.h"
#include "runtime/text_helpers.h"
#include "runtime/thread.h"
#include "server/message_builders.h"
#include "server/requests/management_requests.h"

namespace tavlink {

constexpr std::size_t kMaxServerName = 127;

void renameServerThread(RenameRequest request) {
    LogSourceScope source(request.connectionId);
    auto command = getConfigRaw("OnServerRename");
    if (command) {
        auto snapshot = connectionSnapshot(request.connectionId);
        HookPairs pairs;
        pairs.emplace_back("$NEW_NAME$", request.newName);
        pairs.emplace_back("$CLIENT_IP$", snapshot ? addressToText(snapshot->peerAddress) : std::nullopt);
        pairs.emplace_back("$CLIENT_ID$", snapshot ? std::optional<std::string>(snapshot->clientId) : std::nullopt);
        pairs.emplace_back("$CONNECTION_ID$", std::to_string(request.connectionId));
        ShellResult result = runHookShell(*command, pairs);
        if (!result.started) {
            logError("Error %d starting onServerRename \"%s\", %s", result.error, command->c_str(),
                     std::strerror(result.error));
            return;
        }
        if (WIFSIGNALED(result.status)) {
            logError("Error %d (%s) unhandled signal %d:%d running onRenameServer", result.error,
                     std::strerror(result.error), statusUpperByte(result.status), statusSignal(result.status));
            return;
        }
        int exitStatus = WIFEXITED(result.status) ? WEXITSTATUS(result.status) : -1;
        if (exitStatus == 2) {
            sendToConnection(request.connectionId, buildUserTextMessage("INSUFFICIENT_PERMISSIONS_MSG"));
            return;
        }
        if (exitStatus != 1) return;
    }
    if (!setConfigProperty("ServerName", request.newName)) return;
    auto announcement = buildServerAnnouncement();
    broadcastMessage(*announcement);
}

void handleRenameServer(std::uint16_t connectionId, const ProtocolMessage& message) {
    std::string text;
    if (!payloadText(message.payload(), message.payloadLength(), text)) {
        logWarning("Dropping a rename without a terminated name");
        return;
    }
    RenameRequest request{connectionId, text.substr(0, kMaxServerName)};
    if (!storableClientText(request.newName, false)) {
        logWarning("Refusing server name from connection %u: it holds control characters or \"${\"", connectionId);
        return;
    }
    if (Thread::detach("rename", [request] { renameServerThread(request); }) != 0) {
        logError("Cannot start the rename of the server");
    }
}

}  // namespace tavlink
