/*
 * Builds hook jobs for client connects and disconnects and hands them to the event-hook starters.
 * The connect hook runs only when onClientConnect is configured; the disconnect hook gets its
 * command, reason and client details from the caller.
 */
#include "net/connection/connection_hooks.h"

#include "runtime/config_store.h"
#include "runtime/event_hooks.h"

namespace tavlink {

void startConnectHook(const std::string& peerText, std::uint16_t connectionId, const LogSource& source) {
    auto command = getConfigString("onClientConnect");
    // With no onClientConnect setting no job is built, so a connection with no hook costs only the
    // config lookup.
    if (!command) return;
    auto job = std::make_unique<ClientConnectHookJob>();
    job->peerAddress = peerText;
    job->connectionId = connectionId;
    job->command = *command;
    job->source = source;
    startClientConnectHook(std::move(job));
}

void startDisconnectHook(std::uint16_t connectionId, const std::string& reason, const std::string& command,
                         const std::string& clientId, const std::optional<std::string>& clientAddress,
                         const LogSource& source) {
    auto job = std::make_unique<ClientDisconnectHookJob>();
    job->connectionId = connectionId;
    job->reason = reason;
    job->command = command;
    job->clientId = clientId;
    job->clientAddress = clientAddress;
    job->source = source;
    startClientDisconnectHook(std::move(job));
}

}  // namespace tavlink
