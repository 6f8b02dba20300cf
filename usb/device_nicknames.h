#pragma once
// Device nicknames: the list behind the DeviceNicknames setting. An entry
// names a device by vendor, product and address (address 0: any), by serial,
// or (vendor and product 0xffff) whatever device sits at an address.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/limits.h"

namespace tavlink {

struct DeviceNickname {
    static constexpr std::size_t kSerialMax = 127;
    static constexpr std::size_t kNicknameMax = 63;
    static constexpr std::uint32_t kAnyDevice = 0xffff;

    std::uint32_t vendorId = 0;
    std::uint32_t productId = 0;
    // Device address (0: any); in a serial entry read from the setting, the serial's length.
    std::uint32_t address = 0;
    std::string serial;
    std::string nickname;

    bool isSerialEntry() const { return vendorId == 0 && !serial.empty(); }
    bool operator==(const DeviceNickname&) const = default;
};

// The first field of an entry in the setting: the nickname, followed by the
// serial in a serial entry, each cut to its bound.
std::string storedNicknameField(std::string_view nickname, std::string_view serial);
// The DeviceNicknames text of these entries.
std::string nicknamesText(const std::vector<DeviceNickname>& entries);
// Entries of a DeviceNicknames text; none with the error text when it is corrupt.
std::optional<std::vector<DeviceNickname>> parseNicknames(std::string_view text, std::string& error);

// Start-up: fills the list from the setting; a corrupt setting deletes every
// nickname (logged) and is saved empty. Installs the lookup used everywhere.
void loadDeviceNicknames();
void saveDeviceNicknames();
// Nickname of the first entry that names the device; "" when none.
std::string findDeviceNickname(std::uint32_t address, std::uint16_t vendorId, std::uint16_t productId,
                               const std::string& serial);
std::vector<DeviceNickname> deviceNicknames();
// Tests: the list holds exactly these entries.
void replaceDeviceNicknames(std::vector<DeviceNickname> entries);

// What a change request names. `serial` is set only by the serial form of
// the request (exactly 200 bytes with a non-empty serial).
struct NicknameChange {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint32_t address = 0;
    std::string nickname;
    std::optional<std::string> serial;
};

// Entries a change replaces.
bool changeReplaces(const NicknameChange& change, const DeviceNickname& entry);
// Nickname of the first entry the change replaces; "" when none.
std::string nicknameBeforeChange(const NicknameChange& change);

// Removes what the change replaces and adds its entry (none for an empty
// nickname). False, with nothing changed, when the list is full.
bool applyNicknameChange(const NicknameChange& change);

// Serialises changes: taken before the list's lock and every lock that
// announcing a device takes.
std::mutex& nicknameChangeLock();

}  // namespace tavlink
