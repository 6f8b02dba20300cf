/*
 * Answers the client's hello by copying its id, host and version fields into the connection
 * record, each only when the payload reaches that field's end, then sending the server info. The
 * info payload is a fixed layout of text fields, the connection's uuid, flag bytes and Farlink
 * numbers. Server and host names come from configuration, with $HOSTNAME$ or $SERIAL$ markers
 * resolved, and the serial is read under the state's identity lock.
 */
#include "server/requests/hello.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "farlink/base58.h"
#include "net/connection/connection_list.h"
#include "net/connection/connection_lookup.h"
#include "net/connection/connection_sending.h"
#include "net/wire/message_types.h"
#include "runtime/client_id_map.h"
#include "runtime/config_store.h"
#include "runtime/logger.h"
#include "runtime/server_state.h"
#include "runtime/text_helpers.h"
#include "server/requests/remote_admin.h"

namespace tavlink {
namespace {

// Payload offsets where each hello field ends: the id in bytes 0-63, the host in 64-127, and the
// version in 128-130.
constexpr std::uint32_t kClientIdEnd = 64;
constexpr std::uint32_t kClientHostEnd = 128;
constexpr std::uint32_t kClientVersionEnd = 131;

// Takes the text up to the first zero byte, or the whole field if it has none, then cuts it to
// maxLength; a 64-byte field with a zero at 10 and maxLength 32 gives 10 characters.
std::string fieldText(const std::uint8_t* field, std::size_t size, std::size_t maxLength) {
    const auto* end = static_cast<const std::uint8_t*>(std::memchr(field, 0, size));
    std::size_t length = end ? static_cast<std::size_t>(end - field) : size;
    return std::string(reinterpret_cast<const char*>(field), std::min(length, maxLength));
}

// Copies at most fieldSize - 1 bytes and writes no terminator, so the field's last byte keeps
// whatever the reply buffer already held there.
void putText(std::uint8_t* field, std::size_t fieldSize, const std::string& text) {
    std::size_t length = std::min(text.size(), fieldSize - 1);
    std::memcpy(field, text.data(), length);
}

// Leaves the field untouched when the key is unset or its text does not decode into size bytes.
void putFarlinkNumber(std::string_view key, std::uint8_t* field, std::size_t size) {
    auto text = getConfigString(key);
    if (!text) return;
    std::uint8_t value[16] = {};
    if (decodeBase58(*text, value, size)) std::memcpy(field, value, size);
}

std::string systemHostName(std::size_t maxLength, bool logFailure) {
    char name[256] = {};
    // Passing one byte less than the zeroed buffer guarantees that a truncated name is still
    // terminated.
    if (gethostname(name, sizeof(name) - 1) != 0) {
        int e = errno;
        if (logFailure) logError("Error %d calling gethostname, %s", e, strerror(e));
        return {};
    }
    std::string text(name);
    if (text.size() > maxLength) text.resize(maxLength);
    return text;
}

}  // namespace

std::string hostNameText(std::size_t maxLength, bool logFailure) {
    auto configured = getConfigString("Hostname", "$HOSTNAME$");
    // A value equal to the marker, which is also the default when the key is unset, falls back to
    // the system's host name.
    if (configured && *configured != "$HOSTNAME$") {
        if (configured->size() > maxLength) configured->resize(maxLength);
        return *configured;
    }
    return systemHostName(maxLength, logFailure);
}

std::string serverNameText() {
    std::string name = getConfigString("ServerName", kBuildProfile.defaultServerName).value_or("");
    // Only one marker is replaced: a name holding $HOSTNAME$ keeps any $SERIAL$ as written, and an
    // empty hardware id leaves $SERIAL$ in place.
    if (name.find("$HOSTNAME$") != std::string::npos) {
        name = replaceAll(name, "$HOSTNAME$", hostNameText(254, true));
    } else if (name.find("$SERIAL$") != std::string::npos) {
        ServerState& state = serverState();
        std::lock_guard<std::mutex> guard(state.identityLock);
        if (!state.hardwareId.empty()) name = replaceAll(name, "$SERIAL$", state.hardwareId);
    }
    if (name.size() > 127) name.resize(127);
    return name;
}

MessagePtr buildServerInfo(std::uint16_t connectionId, const ProtocolMessage& request) {
    auto info = ProtocolMessage::createReply(request, kMsgServerInfo, kServerInfoPayload);
    std::uint8_t* p = info->payload();
    p[0] = 8;
    putText(p + 1, 128, serverNameText());
    {
        ServerState& state = serverState();
        std::lock_guard<std::mutex> guard(state.identityLock);
        putText(p + 129, 37, state.hardwareId);
        // Bytes 166-167 are sent as 0.
    }
    // If the connection is no longer listed, the uuid and interface name fields are left as they
    // were created in the reply.
    if (auto connection = connectionSnapshot(connectionId)) {
        std::memcpy(p + 168, connection->uuid, 16);
        putText(p + 444, 256, connection->interfaceName);
    }
    p[184] = 4;
    p[185] = 7;
    p[186] = 7;
    p[187] = remoteAdminAvailableTo(connectionId) ? 1 : 0;
    putText(p + 188, 256, hostNameText(255, false));
    // With Farlink disabled, bytes 700-723 stay as the reply was created.
    if (getConfigString("DisableFarlink").value_or("") != "1") {
        p[700] = 1;
        p[701] = getConfigString("Farlink").value_or("") == "1" ? 1 : 0;
        putFarlinkNumber("FarlinkId", p + 702, 16);
        putFarlinkNumber("FarlinkPin", p + 718, 4);
    }
    return info;
}

void handleHello(std::uint16_t connectionId, const ProtocolMessage& message) {
    const std::uint32_t length = message.payloadLength();
    const std::uint8_t* p = message.payload();
    // Each field needs the payload to reach that field's end, so a 100-byte hello sets only the
    // client id.
    if (length >= kClientIdEnd) {
        std::string clientId = fieldText(p, 64, Connection::kMaxClientText);
        withConnection(connectionId, [&](Connection& connection) { connection.clientId = clientId; });
        // The raw id is stored first, then replaced by its mapped form, cut to the limit, when the
        // mapping changes it.
        std::string mapped = mapClientId(clientId);
        if (mapped != clientId) {
            if (mapped.size() > Connection::kMaxClientText) mapped.resize(Connection::kMaxClientText);
            withConnection(connectionId, [&](Connection& connection) { connection.clientId = mapped; });
        }
    }
    if (length >= kClientHostEnd) {
        std::string host = fieldText(p + 64, 64, Connection::kMaxClientText);
        withConnection(connectionId, [&](Connection& connection) { connection.clientHost = host; });
    }
    if (length >= kClientVersionEnd) {
        ClientVersion version{p[128], p[129], p[130]};
        withConnection(connectionId, [&](Connection& connection) { connection.clientVersion = version; });
    }
    sendToConnection(connectionId, buildServerInfo(connectionId, message));
}

void registerHelloHandler(HandlerTable& table) { table.set(kMsgHello, handleHello); }

}  // namespace tavlink
