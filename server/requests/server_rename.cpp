/*
 * Renames the server at a client's request. The handler checks the name, admits the request
 * against a cap on concurrent renames and starts a detached thread for it. The thread runs the
 * OnServerRename hook when one is configured and applies the rename only when the hook exits with
 * 1, or at once when no hook is set; an exit of 2 sends the requester a permissions message.
 * Applying writes ServerName into the configuration and broadcasts a new server announcement. At
 * shutdown finishServerRenames waits for the running renames, then closes admission under the
 * apply lock so that no rename is written after the configuration's last write.
 */
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "net/wire/client_text.h"
#include "net/connection/connection_lookup.h"
#include "net/connection/connection_sending.h"
#include "net/connection/work_in_flight.h"
#include "runtime/admission_count.h"
#include "runtime/config_store.h"
#include "runtime/event_hooks.h"
#include "runtime/limits.h"
#include "runtime/log_throttle.h"
#include "runtime/logger.h"
#include "runtime/text_helpers.h"
#include "runtime/thread.h"
#include "server/message_builders.h"
#include "server/requests/management_requests.h"

namespace tavlink {

// The name is cut to this many bytes before it is checked and stored.
constexpr std::size_t kMaxServerName = 127;

namespace {

AdmissionCount& serverRenames() {
    static AdmissionCount renames(kMaxServerRenames);
    return renames;
}

// Held while a rename is applied, so the shutdown closes the renames between two of them.
std::mutex& renameApplyLock() {
    static std::mutex lock;
    return lock;
}

bool admitRename(std::uint16_t connectionId) {
    const AdmissionCount::Admission admission = serverRenames().admit();
    // Only a full count is logged; any other refusal drops the request without a line.
    if (admission == AdmissionCount::Admission::Full) {
        logWarning("Dropping a server rename from connection %u: %zu renames are in progress", connectionId,
                   kMaxServerRenames);
    }
    return admission == AdmissionCount::Admission::Admitted;
}

// After the hook allowed it; nothing once the shutdown has closed the renames.
void applyServerRename(const RenameRequest& request) {
    // The lock covers both the closed check and the write, so finishServerRenames cannot close the
    // renames between them.
    std::lock_guard<std::mutex> applying(renameApplyLock());
    // The configuration's last write may be done: a rename now would be lost.
    if (serverRenames().closed()) {
        logWarning("Dropping the server rename from connection %u: the server is shutting down",
                   request.connectionId);
        return;
    }
    // When the property is not set, no announcement is sent.
    if (!setConfigProperty("ServerName", request.newName)) return;
    auto announcement = buildServerAnnouncement();
    broadcastMessage(*announcement);
}

}  // namespace

void renameServerThread(RenameRequest request) {
    LogSourceScope source(request.connectionId);
    // Gone before its rename began: the rename ends with it.
    if (!connectionListed(request.requester)) return;
    auto command = getConfigRaw("OnServerRename");
    if (command) {
        // The snapshot can be empty if the connection has closed since; the IP and client id are
        // then passed to the hook as absent values.
        auto snapshot = connectionSnapshot(request.requester);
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
        // A status that neither exited nor signalled becomes -1 and so applies nothing.
        int exitStatus = WIFEXITED(result.status) ? WEXITSTATUS(result.status) : -1;
        if (exitStatus == 2) {
            sendToConnection(request.requester, buildUserTextMessage("INSUFFICIENT_PERMISSIONS_MSG"));
            return;
        }
        // Only exit status 1 lets the rename go ahead; 0 and any other code end it with no answer.
        if (exitStatus != 1) return;
    }
    applyServerRename(request);
}

void handleRenameServer(std::uint16_t connectionId, const ProtocolMessage& message) {
    std::string text;
    if (!payloadText(message.payload(), message.payloadLength(), text)) {
        logWarning("Dropping a rename without a terminated name");
        return;
    }
    std::optional<ConnectionRef> requester = connectionRef(connectionId);
    if (!requester) return;
    RenameRequest request{connectionId, *requester, text.substr(0, kMaxServerName)};
    if (!storableClientText(request.newName, false)) {
        logWarning("Refusing server name from connection %u: it holds control characters or \"${\"", connectionId);
        return;
    }
    if (!admitRename(connectionId)) return;
    // The slot is released only after renameServerThread returns, so it stays held through the
    // hook and the apply, whichever way the thread ends.
    auto body = [request = std::move(request), work = std::make_shared<WorkInFlight>(WorkInFlight::of(connectionId))] {
        renameServerThread(request);
        serverRenames().release();
    };
    // When the thread cannot start, the body never runs, so the slot is released here instead.
    if (Thread::detach("rename", std::move(body)) != 0) {
        serverRenames().release();
        logError("Cannot start the rename of the server");
    }
}

void finishServerRenames(std::chrono::milliseconds deadline) {
    // unfinished counts the renames still running when the deadline passes.
    const std::size_t unfinished = serverRenames().waitIdle(deadline);
    // A rename applying now is saved with it; one whose hook still runs applies nothing.
    std::lock_guard<std::mutex> applying(renameApplyLock());
    serverRenames().close();
    if (unfinished > 0) {
        logWarning("Shutting down with %zu server renames whose hook has not ended; they are not applied",
                   unfinished);
    }
}

}  // namespace tavlink
