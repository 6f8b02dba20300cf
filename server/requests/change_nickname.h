#pragma once
// The change-nickname request (42): carried out on a detached thread, which
// the onChangeNickname hook can refuse; a change is saved at once and the
// device's info goes to every client.
#include <chrono>
#include <cstdint>
#include <optional>

#include "net/connection/connection_ref.h"
#include "net/wire/handler_table.h"
#include "runtime/limits.h"
#include "usb/device_nicknames.h"

namespace tavlink {

inline constexpr std::uint32_t kNicknameFixedPayload = 72;
inline constexpr std::uint32_t kNicknameSerialPayload = 200;

// The change a payload asks for; none (logged) when it is too short or holds
// a text that cannot be stored.
std::optional<NicknameChange> nicknameChangeOf(std::uint16_t connectionId, const ProtocolMessage& message);

void handleChangeNickname(std::uint16_t connectionId, const ProtocolMessage& message);
void changeNicknameThread(NicknameChange change, ConnectionRef requester);

// Shutdown, before the configuration's last write: waits up to the deadline
// for the changes under way, then refuses every later one, and those whose
// hook has not ended by then apply nothing.
inline constexpr std::chrono::milliseconds kNicknameChangeShutdownWait{3000};
void finishNicknameChanges(std::chrono::milliseconds deadline = kNicknameChangeShutdownWait);

void registerChangeNicknameHandler(HandlerTable& table);

}  // namespace tavlink
