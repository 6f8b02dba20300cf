/*
 * Carries out change-nickname requests. The payload is parsed and checked on the handler; each
 * admitted change then runs on its own detached thread, which consults the onChangeNickname hook
 * and then, under nicknameChangeLock, applies the change, saves the nicknames and sends the device
 * info. An AdmissionCount bounds how many changes are under way, and each admitted change must be
 * released by endChange, whether on its thread or when the thread cannot start. At shutdown,
 * finishNicknameChanges waits for the changes and then closes the count under the same lock. A
 * change therefore either applies before the close or sees changesClosed and drops out.
 */
#include "server/requests/change_nickname.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "net/wire/client_text.h"
#include "net/connection/connection_lookup.h"
#include "net/connection/connection_sending.h"
#include "net/wire/message_types.h"
#include "net/connection/work_in_flight.h"
#include "runtime/admission_count.h"
#include "runtime/event_hooks.h"
#include "runtime/limits.h"
#include "runtime/logger.h"
#include "runtime/text_helpers.h"
#include "runtime/thread.h"
#include "server/device_announcements.h"
#include "server/device_snapshot.h"
#include "server/message_builders.h"

namespace tavlink {
namespace {

// The nickname field starts at payload offset 8 and is 64 bytes, so 8 + 64 = 72 is
// kNicknameFixedPayload; the 128-byte serial field follows, giving 72 + 128 = 200,
// kNicknameSerialPayload.
constexpr std::size_t kNicknameField = 64;
constexpr std::size_t kNicknameSerialField = 128;
// The client's address text is cut to this many characters before it reaches the hook.
constexpr std::size_t kMaxIpText = 64;

AdmissionCount& nicknameChanges() {
    static AdmissionCount changes(static_cast<std::size_t>(kMaxNicknameChanges));
    return changes;
}

// False when the shutdown has closed the changes or the bound is reached.
bool admitChange(std::uint16_t connectionId) {
    // Only Full is logged; any other result that is not Admitted, such as after the close, drops
    // the change silently.
    const AdmissionCount::Admission admission = nicknameChanges().admit();
    if (admission == AdmissionCount::Admission::Full) {
        logWarning("Dropping a nickname change from connection %u: %d changes are in progress", connectionId,
                   kMaxNicknameChanges);
    }
    return admission == AdmissionCount::Admission::Admitted;
}

void endChange() { nicknameChanges().release(); }

bool changesClosed() { return nicknameChanges().closed(); }

// A terminated text field; one without its NUL is cut before its last byte.
std::string fieldText(const std::uint8_t* field, std::size_t size) {
    const void* nul = std::memchr(field, 0, size);
    // A field with no NUL loses its last byte: a full 64-byte nickname field yields 63 characters.
    std::size_t length = nul ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - field) : size - 1;
    return std::string(reinterpret_cast<const char*>(field), length);
}

// The hook's verdict: true lets the change go ahead.
bool hookAllows(const NicknameChange& change, const ConnectionRef& requester) {
    std::optional<DeviceSnapshot> device = deviceSnapshot(change.address);
    // An empty path is passed when the device has no snapshot.
    const std::string devicePath = device ? device->sysfsPath : "";
    std::optional<ConnectionSnapshot> client = connectionSnapshot(requester);
    std::optional<std::string> ipText = client ? addressToText(client->peerAddress) : std::nullopt;
    if (ipText && ipText->size() > kMaxIpText) ipText->resize(kMaxIpText);

    HookPairs pairs;
    pairs.emplace_back("$NICKNAME$", nicknameBeforeChange(change));
    pairs.emplace_back("$NEW_NICKNAME$", change.nickname);
    pairs.emplace_back("$CLIENT_ID$", client ? std::optional<std::string>(client->clientId) : std::nullopt);
    pairs.emplace_back("$CLIENT_IP$", ipText);
    int exitStatus = 0;
    int result = runDeviceEventHook("onChangeNickname", change.vendorId, change.productId, nullptr, &devicePath,
                                    change.address, device ? &device->info.descriptors : nullptr, pairs,
                                    &exitStatus);
    // A hook that could not run has not allowed anything.
    if (result == kHookFailed) return false;
    if (exitStatus == 2) {
        sendToConnection(requester, buildUserTextMessage("INSUFFICIENT_PERMISSIONS_MSG"));
        return false;
    }
    return exitStatus == 0;
}

}  // namespace

std::optional<NicknameChange> nicknameChangeOf(std::uint16_t connectionId, const ProtocolMessage& message) {
    const std::uint32_t size = message.payloadLength();
    if (size < kNicknameFixedPayload) {
        logWarning("Dropping a nickname change of %u payload bytes from connection %u: too short", size,
                   connectionId);
        return std::nullopt;
    }
    const std::uint8_t* payload = message.payload();
    NicknameChange change;
    // Vendor and product ids are little-endian 16-bit values at offsets 0 and 2; the device
    // address is at offset 4.
    change.vendorId = static_cast<std::uint16_t>(payload[0] | payload[1] << 8);
    change.productId = static_cast<std::uint16_t>(payload[2] | payload[3] << 8);
    change.address = ProtocolMessage::readLe32(payload + 4);
    change.nickname = fieldText(payload + 8, kNicknameField);
    // The serial is read only when the payload is exactly 200 bytes; any other size of 72 bytes or
    // more uses the fixed part alone, and an empty serial counts as none.
    if (size == kNicknameSerialPayload) {
        std::string serial = fieldText(payload + kNicknameFixedPayload, kNicknameSerialField);
        if (!serial.empty()) change.serial = std::move(serial);
    }
    // Nickname and serial are stored as one field, so "$" and "{" may not meet across the join either.
    if (!storableClientText(storedNicknameField(change.nickname, change.serial.value_or("")), true)) {
        logWarning("Refusing nickname from connection %u: it holds control characters, \",\" or \"${\"",
                   connectionId);
        return std::nullopt;
    }
    // Stored by address with vendor 0, the entry would come back as a serial entry.
    if (!change.serial && change.vendorId == 0 && !change.nickname.empty()) {
        logWarning("Refusing nickname from connection %u for device %u: vendor id 0", connectionId, change.address);
        return std::nullopt;
    }
    return change;
}

void changeNicknameThread(NicknameChange change, ConnectionRef requester) {
    const std::uint16_t connectionId = requester.id;
    // Gone before its change began: the change ends with it.
    if (!connectionListed(requester)) return;
    if (!hookAllows(change, requester)) return;
    // Held from the closed check through the send, so finishNicknameChanges cannot close the count
    // between this change's check and its save.
    std::lock_guard<std::mutex> changing(nicknameChangeLock());
    // The configuration's last write may be done: a change now would be lost.
    if (changesClosed()) {
        logWarning("Dropping the nickname change from connection %u: the server is shutting down", connectionId);
        return;
    }
    // False when the nickname store is full.
    if (!applyNicknameChange(change)) {
        logWarning("Refusing nickname from connection %u: %zu nicknames are stored already", connectionId,
                   kMaxDeviceNicknames);
        return;
    }
    saveDeviceNicknames();
    sendDeviceInfo(change.address, nullptr);
}

void handleChangeNickname(std::uint16_t connectionId, const ProtocolMessage& message) {
    std::optional<NicknameChange> change = nicknameChangeOf(connectionId, message);
    std::optional<ConnectionRef> requester = connectionRef(connectionId);
    // Parsing comes first, so a malformed payload is logged but never takes an admission slot.
    if (!change || !requester || !admitChange(connectionId)) return;
    auto body = [change = std::move(*change), requester = *requester,
                 work = std::make_shared<WorkInFlight>(WorkInFlight::of(connectionId))]() mutable {
        changeNicknameThread(std::move(change), requester);
        endChange();
    };
    if (Thread::detach("nickname", std::move(body)) != 0) {
        // The log treats a nonzero result as a change that never started, so its slot is released
        // here to keep the count balanced.
        endChange();
        logError("Cannot start the nickname change for connection %u", connectionId);
    }
}

void finishNicknameChanges(std::chrono::milliseconds deadline) {
    // Returns how many changes are still unfinished when the deadline passes.
    const std::size_t unfinished = nicknameChanges().waitIdle(deadline);
    // A change applying now is saved with it; one whose hook still runs applies nothing.
    std::lock_guard<std::mutex> changing(nicknameChangeLock());
    nicknameChanges().close();
    if (unfinished > 0) {
        logWarning("Shutting down with %zu nickname changes whose hook has not ended; they are not saved", unfinished);
    }
}

void registerChangeNicknameHandler(HandlerTable& table) { table.set(kMsgChangeNickname, handleChangeNickname); }

}  // namespace tavlink
