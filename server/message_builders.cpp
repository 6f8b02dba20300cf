/*
 * Lays out the server's own messages by writing fields at fixed payload offsets: integers
 * little-endian, text cut at a byte limit and at the first NUL, IDs and addresses as raw bytes.
 * deviceInfoFieldsOf copies a record into DeviceInfoFields, which buildDeviceInfoMessage combines
 * with an optional holder, the nickname lookup and the first interface's class triple. The bind
 * result and the announcement copy the hardware id under serverState's identityLock.
 */
#include "server/message_builders.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "farlink/base58.h"
#include "runtime/config_store.h"
#include "runtime/logger.h"
#include "runtime/server_state.h"
#include "server/requests/hello.h"
#include "usb/nickname_lookup.h"

namespace tavlink {
namespace {

// Copies at most max characters of text (and never past a NUL) into a zeroed field.
void putText(std::uint8_t* field, std::string_view text, std::size_t max) {
    // find gives npos when there is no NUL, so the size or max decides; "abc" with max 63 copies 3
    // bytes and the rest of the field stays zero.
    std::size_t n = std::min({text.size(), max, text.find('\0')});
    std::memcpy(field, text.data(), n);
}

// Decodes the Base58 config text into a 16-byte scratch buffer, so size must not exceed 16; the
// field is written only when decoding succeeds, so a missing or bad value leaves it untouched.
void putFarlinkNumber(std::string_view key, std::uint8_t* field, std::size_t size) {
    std::optional<std::string> text = getConfigString(key);
    if (!text) return;
    std::uint8_t value[16] = {};
    if (decodeBase58(*text, value, size)) std::memcpy(field, value, size);
}

void putLe16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

struct InterfaceTriple {
    std::uint8_t cls = 0, subclass = 0, protocol = 0;
};

// The class triple of the first interface descriptor after the first
// configuration descriptor. Bytes beyond what sysfs gave read as zero, as in
// the zero-filled record; nothing past the buffer is touched.
InterfaceTriple firstInterface(const std::vector<std::uint8_t>& d, std::uint32_t address) {
    auto at = [&d](std::size_t i) -> std::uint8_t { return i < d.size() ? d[i] : 0; };
    InterfaceTriple triple;
    // 27 is 18 + 9, the standard lengths of the device descriptor and the configuration descriptor
    // that come first.
    std::size_t pos = 27;
    while (pos < ManagedDevice::kDescriptorsSize) {
        std::uint8_t length = at(pos);
        // A zero length could not move pos forward, so after the log the triple is read from this
        // position and the loop ends.
        if (length == 0) {
            logInfo("Empty descriptor for device at address %u!", address);
        } else if (at(pos + 1) != 4) {
            // Not an interface descriptor (type 4): skipped by its own length byte.
            pos += length;
            continue;
        }
        // Offsets 5 to 7 of an interface descriptor hold its class, subclass and protocol.
        triple.cls = at(pos + 5);
        triple.subclass = at(pos + 6);
        triple.protocol = at(pos + 7);
        break;
    }
    // All zeros when no interface descriptor starts before kDescriptorsSize.
    return triple;
}

void putHolderAddress(std::uint8_t* payload, const sockaddr_storage& peer) {
    // IPv4 and IPv4-mapped IPv6 (::ffff:a.b.c.d) addresses go as 4 bytes at 153; any other family
    // is read as IPv6 and its 16 bytes go at 290.
    if (peer.ss_family == AF_INET) {
        sockaddr_in in4;
        std::memcpy(&in4, &peer, sizeof(in4));
        std::memcpy(payload + 153, &in4.sin_addr, 4);
        return;
    }
    sockaddr_in6 in6;
    std::memcpy(&in6, &peer, sizeof(in6));
    const std::uint8_t* a = in6.sin6_addr.s6_addr;
    static const std::uint8_t zeros[10] = {};
    if (std::memcmp(a, zeros, sizeof(zeros)) == 0 && a[10] == 0xff && a[11] == 0xff) {
        std::memcpy(payload + 153, a + 12, 4);
    } else {
        std::memcpy(payload + 290, a, 16);
    }
}

}  // namespace

DeviceInfoFields deviceInfoFieldsOf(const ManagedDevice& device) {
    DeviceInfoFields f;
    f.address = device.address;
    f.vendorId = device.idVendor;
    f.productId = device.idProduct;
    f.state = static_cast<std::uint8_t>(device.state);
    f.manufacturer = device.manufacturer;
    f.product = device.product;
    f.serial = device.serial;
    // A record without a descriptor buffer gives an empty vector.
    if (device.descriptors) {
        f.descriptors.assign(device.descriptors.get(), device.descriptors.get() + device.descriptorsLength);
    }
    f.port = device.port;
    f.parentHubAddress = device.parentHubAddress;
    f.parentHubContainerId = device.parentHubContainerId;
    f.parentHubContainerIdEnd = device.parentHubContainerIdEnd;
    f.containerId = device.containerId;
    f.containerIdEnd = device.containerIdEnd;
    f.portCount = device.portCount;
    return f;
}

MessagePtr buildDeviceInfoMessage(const DeviceInfoFields& device, const DeviceHolder* holder,
                                  const ProtocolMessage* request) {
    MessagePtr message = ProtocolMessage::create(kMsgDeviceInfo, kDeviceInfoLength);
    if (request) message->copyContextFrom(*request);
    std::uint8_t* p = message->payload();
    putLe16(p + 0, device.vendorId);
    putLe16(p + 2, device.productId);
    putText(p + 4, device.manufacturer, 63);
    putText(p + 68, device.product, 63);
    ProtocolMessage::writeLe32(p + 132, device.address);
    p[136] = device.state;
    // Holder fields are written only when known; a null holder leaves them zero.
    if (holder) {
        if (holder->uuid) std::memcpy(p + 137, holder->uuid->data(), 16);
        if (holder->peerAddress) putHolderAddress(p, *holder->peerAddress);
        if (holder->clientId) putText(p + 226, *holder->clientId, 63);
        if (holder->clientHost) putText(p + 434, *holder->clientHost, 63);
    }
    putText(p + 157, lookupNickname(device.address, device.vendorId, device.productId, device.serial), 63);
    // Reads 0 past the bytes sysfs gave, so a short or empty descriptor set yields zero fields.
    auto at = [&device](std::size_t i) -> std::uint8_t { return i < device.descriptors.size() ? device.descriptors[i] : 0; };
    // Index 17 is the device descriptor's configuration count; 22, four bytes into the
    // configuration descriptor after it, is its interface count.
    p[221] = at(17);
    p[222] = at(22);
    InterfaceTriple triple = firstInterface(device.descriptors, device.address);
    p[223] = triple.cls;
    p[224] = triple.subclass;
    p[225] = triple.protocol;
    putText(p + 306, device.serial, 127);
    p[498] = serverState().hideClientInfo ? 1 : 0;
    p[499] = device.port;
    ProtocolMessage::writeLe32(p + 500, device.parentHubAddress);
    std::memcpy(p + 504, device.parentHubContainerId.data(), 16);
    p[520] = device.parentHubContainerIdEnd;
    std::memcpy(p + 521, device.containerId.data(), 16);
    p[537] = device.containerIdEnd;
    p[538] = device.portCount;
    return message;
}

MessagePtr buildBindResultMessage(std::uint32_t address, std::uint8_t speed, const std::uint8_t* descriptors,
                                  std::size_t descriptorsLength, std::string_view serial, std::string_view product,
                                  std::int32_t result) {
    MessagePtr message = ProtocolMessage::create(kMsgBindResult, kBindResultLength);
    message->setDeviceAddress(address);
    std::uint8_t* p = message->payload();
    // A negative result goes as its two's-complement 32-bit value, e.g. -19 as 0xFFFFFFED.
    ProtocolMessage::writeLe32(p, static_cast<std::uint32_t>(result));
    p[4] = speed;
    // At most kDescriptorsSize bytes are copied; a null descriptors pointer leaves the area zero.
    if (descriptors) std::memcpy(p + 5, descriptors, std::min(descriptorsLength, ManagedDevice::kDescriptorsSize));
    putText(p + 65558, product, 121);
    putText(p + 65686, serial, 127);
    ServerState& state = serverState();
    std::lock_guard<std::mutex> guard(state.identityLock);
    putText(p + 65814, state.hardwareId, 63);
    return message;
}

MessagePtr buildUserTextMessage(std::string_view text) {
    // Stops at the first NUL; the payload has one extra byte for the terminator, so "hi" gives 3
    // bytes and empty text gives 1.
    std::size_t length = std::min(text.size(), text.find('\0'));
    MessagePtr message = ProtocolMessage::create(kMsgUserText, static_cast<std::uint32_t>(length + 1));
    std::memcpy(message->payload(), text.data(), length);
    return message;
}

MessagePtr buildServerAnnouncement() {
    MessagePtr message = ProtocolMessage::create(kMsgServerAnnouncement, kServerAnnouncementLength);
    std::uint8_t* p = message->payload();
    putText(p, serverNameText(), 127);
    {
        // The enclosing block releases identityLock before the config reads below.
        ServerState& state = serverState();
        std::lock_guard<std::mutex> guard(state.identityLock);
        putText(p + 128, state.hardwareId, 36);
    }
    p[169] = 1;
    p[170] = getConfigString("Farlink").value_or("") == "1" ? 1 : 0;
    // The id fills 16 bytes and the pin 4; each stays zero when unset or undecodable.
    putFarlinkNumber("FarlinkId", p + 171, 16);
    putFarlinkNumber("FarlinkPin", p + 187, 4);
    return message;
}

}  // namespace tavlink
