/*
 * Keeps the device nickname list in memory and converts it to and from the DeviceNicknames
 * setting. At start-up the setting is parsed into the list. Lookups scan the list in order. A
 * change request can be previewed with nicknameBeforeChange and is applied with
 * applyNicknameChange; after that, the whole list is written back as text. Every access takes the
 * list's own mutex, and that mutex is let go before the setting is written.
 */
#include "usb/device_nicknames.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "runtime/config_store.h"
#include "runtime/logger.h"
#include "usb/nickname_lookup.h"
#include "usb/sysfs_helpers.h"

namespace tavlink {
namespace {

constexpr std::string_view kSettingKey = "DeviceNicknames";

struct NicknameList {
    // Because no other lock is taken while this one is held, saving builds the text under it and
    // writes the setting only after releasing it.
    std::mutex lock;  // innermost
    std::vector<DeviceNickname> entries;
};

NicknameList& nicknameList() {
    static NicknameList list;
    return list;
}

// Fields between commas; a run of commas separates like one.
std::vector<std::string_view> commaFields(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string_view::npos) end = text.size();
        // Empty fields are skipped: "a,,b," gives "a" and "b", a leading comma is skipped the same
        // way, and empty text gives no field.
        if (end > start) fields.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return fields;
}

std::string limited(std::string_view text, std::size_t max) { return std::string(text.substr(0, max)); }

std::string format(const char* pattern, std::string_view a, unsigned b = 0) {
    char text[256];
    std::snprintf(text, sizeof(text), pattern, std::string(a).c_str(), b);
    return text;
}

std::optional<std::uint32_t> hexField(std::string_view field) {
    bool any = false;
    long value = hexValue(field, &any);
    // The field is rejected when hexValue leaves `any` false; otherwise the value is cast to 32
    // bits.
    if (!any) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

std::optional<std::uint32_t> decimalField(std::string_view field) {
    std::string text(field);
    char* end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(text.c_str(), &end, 10);
    // Only a field with no leading number is rejected; trailing text is ignored, so "12x" reads as
    // 12.
    if (end == text.c_str()) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

bool namesDevice(const DeviceNickname& entry, std::uint32_t address, std::uint16_t vendorId,
                 std::uint16_t productId, const std::string& serial) {
    // The checks run in priority order: first a serial match, then an entry naming any device at
    // this address, then vendor and product with a matching or any address.
    if (!serial.empty() && entry.isSerialEntry() && entry.serial == serial) return true;
    if (entry.vendorId == DeviceNickname::kAnyDevice && entry.productId == DeviceNickname::kAnyDevice &&
        entry.address == address)
        return true;
    // Without a serial of its own a device can take a serial entry's nickname by its ids.
    if (!serial.empty() && entry.isSerialEntry()) return false;
    return entry.vendorId == vendorId && entry.productId == productId &&
           (entry.address == 0 || entry.address == address);
}

}  // namespace

std::string storedNicknameField(std::string_view nickname, std::string_view serial) {
    return limited(nickname, DeviceNickname::kNicknameMax) + limited(serial, DeviceNickname::kSerialMax);
}

std::string nicknamesText(const std::vector<DeviceNickname>& entries) {
    std::string text;
    for (const DeviceNickname& entry : entries) {
        const bool bySerial = entry.isSerialEntry();
        char line[256];
        // For example, nickname "Cam" with vendor 0x046d, product 0x0825 and address 3 gives
        // "Cam,046d,0825,3,". A serial entry "Key" with serial "AB12" and ids 0 gives
        // "KeyAB12,0000,0000,4,", because the serial's length takes the address's place.
        std::snprintf(line, sizeof(line), "%s,%04x,%04x,%u,",
                      storedNicknameField(entry.nickname, bySerial ? entry.serial : "").c_str(), entry.vendorId,
                      entry.productId, bySerial ? static_cast<unsigned>(entry.serial.size()) : entry.address);
        text += line;
    }
    if (text.size() > 1 && text.back() == ',') text.pop_back();
    return text;
}

std::optional<std::vector<DeviceNickname>> parseNicknames(std::string_view text, std::string& error) {
    std::vector<std::string_view> fields = commaFields(text);
    std::vector<DeviceNickname> entries;
    // Fields come in groups of four: the first field, the vendor in hex, the product in hex and
    // the address in decimal. An incomplete group reports which comma is missing.
    for (std::size_t i = 0; i < fields.size(); i += 4) {
        std::string_view first = fields[i];
        DeviceNickname entry;
        if (i + 1 >= fields.size()) {
            error = "1st comma missing";
            return std::nullopt;
        }
        std::optional<std::uint32_t> vendor = hexField(fields[i + 1]);
        if (!vendor) {
            error = format("invalid vendorId %s", fields[i + 1]);
            return std::nullopt;
        }
        if (i + 2 >= fields.size()) {
            error = "2nd comma missing";
            return std::nullopt;
        }
        std::optional<std::uint32_t> product = hexField(fields[i + 2]);
        if (!product) {
            error = format("invalid productId %s", fields[i + 2]);
            return std::nullopt;
        }
        if (i + 3 >= fields.size()) {
            error = "3rd comma missing";
            return std::nullopt;
        }
        std::optional<std::uint32_t> address = decimalField(fields[i + 3]);
        if (!address) {
            error = format("invalid address %s", fields[i + 3]);
            return std::nullopt;
        }
        entry.vendorId = *vendor;
        entry.productId = *product;
        entry.address = *address;
        // Vendor 0 with a nonzero address marks a serial entry whose address field is the serial's
        // length. For example, "KeyAB12" with 4 splits into nickname "Key" and serial "AB12", and
        // the 4 stays in address.
        if (entry.vendorId == 0 && entry.address != 0) {
            const std::size_t length = first.size();
            // A length longer than the first field cannot be split off it, so the text is reported
            // as corrupt.
            if (entry.address > length) {
                char text[96];
                std::snprintf(text, sizeof(text), "serial nickname length wrong %u %u",
                              static_cast<unsigned>(length), entry.address);
                error = text;
                return std::nullopt;
            }
            entry.serial = limited(first.substr(length - entry.address), DeviceNickname::kSerialMax);
            entry.nickname = limited(first.substr(0, length - entry.address), DeviceNickname::kNicknameMax);
        } else {
            entry.nickname = limited(first, DeviceNickname::kNicknameMax);
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

void loadDeviceNicknames() {
    // The lookup is installed before the setting is read, so it is in place even when the setting
    // is absent or corrupt.
    setNicknameLookup(findDeviceNickname);
    // Read as stored: an environment reference would change nicknames and serials, or their lengths.
    std::optional<std::string> text = getConfigRaw(kSettingKey);
    if (!text) return;
    std::string error;
    std::optional<std::vector<DeviceNickname>> entries = parseNicknames(*text, error);
    if (entries) {
        replaceDeviceNicknames(std::move(*entries));
        return;
    }
    logError("Corrupt nicknames in server configuration (%s), deleting...", error.c_str());
    replaceDeviceNicknames({});
    saveDeviceNicknames();
}

void saveDeviceNicknames() {
    std::string text;
    {
        NicknameList& list = nicknameList();
        std::lock_guard<std::mutex> guard(list.lock);
        // The text is built from the entries under the list lock and written to the configuration
        // only after that lock is released.
        text = nicknamesText(list.entries);
    }
    setConfigProperty(kSettingKey, text);
}

std::string findDeviceNickname(std::uint32_t address, std::uint16_t vendorId, std::uint16_t productId,
                               const std::string& serial) {
    NicknameList& list = nicknameList();
    std::lock_guard<std::mutex> guard(list.lock);
    for (const DeviceNickname& entry : list.entries) {
        // The first match wins, so the order of entries decides between one that names the serial
        // and one that names the ids.
        if (namesDevice(entry, address, vendorId, productId, serial)) return entry.nickname;
    }
    return "";
}

std::vector<DeviceNickname> deviceNicknames() {
    NicknameList& list = nicknameList();
    std::lock_guard<std::mutex> guard(list.lock);
    return list.entries;
}

void replaceDeviceNicknames(std::vector<DeviceNickname> entries) {
    NicknameList& list = nicknameList();
    std::lock_guard<std::mutex> guard(list.lock);
    list.entries = std::move(entries);
}

bool changeReplaces(const NicknameChange& change, const DeviceNickname& entry) {
    if (change.serial) {
        // The serial form replaces entries that carry the same serial, and also the entry that
        // names any device at the change's address.
        return entry.serial == *change.serial ||
               (entry.address == change.address && entry.vendorId == DeviceNickname::kAnyDevice &&
                entry.productId == DeviceNickname::kAnyDevice);
    }
    return entry.vendorId == change.vendorId && entry.productId == change.productId &&
           entry.address == change.address;
}

std::string nicknameBeforeChange(const NicknameChange& change) {
    NicknameList& list = nicknameList();
    std::lock_guard<std::mutex> guard(list.lock);
    for (const DeviceNickname& entry : list.entries) {
        if (changeReplaces(change, entry)) return entry.nickname;
    }
    return "";
}

bool applyNicknameChange(const NicknameChange& change) {
    NicknameList& list = nicknameList();
    std::lock_guard<std::mutex> guard(list.lock);
    auto replaced = [&change](const DeviceNickname& entry) { return changeReplaces(change, entry); };
    // The entries that would remain are counted before anything is erased, so a refused change
    // leaves the list whole. Renaming an entry in a full list still succeeds, because the entry it
    // replaces is not counted.
    const auto remaining = static_cast<std::size_t>(
        std::count_if(list.entries.begin(), list.entries.end(), [&](const auto& e) { return !replaced(e); }));
    if (!change.nickname.empty() && remaining >= kMaxDeviceNicknames) return false;
    std::erase_if(list.entries, replaced);
    if (change.nickname.empty()) return true;
    DeviceNickname added;
    added.nickname = limited(change.nickname, DeviceNickname::kNicknameMax);
    added.vendorId = change.vendorId;
    added.productId = change.productId;
    added.address = change.address;
    if (change.serial) {
        // Setting vendor and product to 0 alongside the serial makes isSerialEntry true. The
        // address kept here is never written out, because nicknamesText writes the serial's length
        // in its place.
        added.vendorId = 0;
        added.productId = 0;
        added.serial = limited(*change.serial, DeviceNickname::kSerialMax);
    }
    list.entries.push_back(std::move(added));
    return true;
}

std::mutex& nicknameChangeLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace tavlink
