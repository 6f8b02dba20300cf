#pragma once
// The 90-byte UDP datagrams spoken with the rendezvous server and with an
// introduced peer. Numbers and addresses are big-endian; everything after the
// key agreement is enciphered whole with Blowfish CFB64 under a 256-bit key.
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavlink {

inline constexpr std::size_t kDatagramSize = 90;
inline constexpr std::size_t kSessionKeySize = 32;
inline constexpr std::size_t kFarlinkIdSize = 16;
inline constexpr std::size_t kFarlinkPinSize = 4;
inline constexpr std::size_t kPeerTextSize = 37;

using DatagramBytes = std::array<std::uint8_t, kDatagramSize>;
using SessionKey = std::array<std::uint8_t, kSessionKeySize>;
using FarlinkIdBytes = std::array<std::uint8_t, kFarlinkIdSize>;
using FarlinkPinBytes = std::array<std::uint8_t, kFarlinkPinSize>;
using PeerText = std::array<std::uint8_t, kPeerTextSize>;

enum RendezvousType : std::uint8_t {
    kKeyOffer = 1,
    kKeyReply = 2,
    kRegistration = 3,
    kRegistrationReply = 4,
    kServerKeepalive = 5,
    kPeerIntroduction = 7,
    kPunchRequest = 8,
    kPunchAnswer = 9,
    kServerKeepaliveAnswer = 10,
    kPunchConfirm = 11,
    kServerNotice = 12,
};

// Overwrites key material with a write the compiler keeps.
void wipeKeyBytes(void* bytes, std::size_t length);

// An outgoing datagram waiting in the client's send queue; its clear bytes
// can hold session keys, so they are wiped with its key when it goes.
struct RendezvousDatagram {
    DatagramBytes datagramBytes{};  // in clear
    sockaddr_storage destination{};
    SessionKey cipherKey{};

    ~RendezvousDatagram() {
        wipeKeyBytes(datagramBytes.data(), datagramBytes.size());
        wipeKeyBytes(cipherKey.data(), cipherKey.size());
    }
};

void encryptRendezvousDatagram(const SessionKey& key, const std::uint8_t* in, std::uint8_t* out);
void decryptRendezvousDatagram(const SessionKey& key, const std::uint8_t* in, std::uint8_t* out);

std::uint32_t readBe32(const std::uint8_t* p);
void writeBe32(std::uint8_t* p, std::uint32_t value);

// Port and address as they stand in a socket address (network order).
sockaddr_storage ipv4Endpoint(const std::uint8_t* port2, const std::uint8_t* address4);

DatagramBytes buildKeyOffer(const std::array<std::uint8_t, 32>& publicValue);
DatagramBytes buildRegistration(std::uint32_t sessionId, const FarlinkIdBytes& id, const FarlinkPinBytes& pin,
                                std::uint8_t registrantKind, const sockaddr_in& own);
DatagramBytes buildServerKeepalive(std::uint32_t sessionId);
// hardwareId is cut to 36 characters so the text stays NUL-terminated.
DatagramBytes buildPunchRequest(std::uint32_t sessionId, const FarlinkIdBytes& id, const SessionKey& ownKey,
                                std::string_view hardwareId);
DatagramBytes buildPunchAnswer(std::uint32_t sessionId, const FarlinkIdBytes& id, const std::uint8_t* requestText,
                               const SessionKey& ownKey);
DatagramBytes buildPunchConfirm(std::uint32_t sessionId);

}  // namespace tavlink
