/*
 * Builds the 90-byte rendezvous datagrams and enciphers or deciphers them. Every builder starts
 * from header(), which puts the type in byte 0 and the big-endian session id in bytes 1–4 and
 * zeroes the rest, then copies its fields to fixed offsets. Encryption and decryption share
 * cryptDatagram, which builds a fresh Blowfish context on each call, runs CFB64 over all 90 bytes
 * and frees the context, so calls keep no state between them. Callers must pass buffers of at
 * least kDatagramSize bytes.
 */
#include "farlink/rendezvous_protocol.h"

#include <mbedtls/blowfish.h>
#include <mbedtls/platform_util.h>

#include <algorithm>
#include <cstring>

namespace tavlink {
namespace {

constexpr unsigned char kFixedIv[8] = {0x3c, 0x9e, 0x5a, 0x71, 0xd0, 0x4b, 0x26, 0xf8};

// Every datagram starts again from the fixed IV, so equal clear bytes under
// one key give equal enciphered bytes.
void cryptDatagram(int mode, const SessionKey& key, const std::uint8_t* in, std::uint8_t* out) {
    mbedtls_blowfish_context context;
    mbedtls_blowfish_init(&context);
    // The key length is given in bits: 32 key bytes times 8 is 256.
    mbedtls_blowfish_setkey(&context, key.data(), 256);
    unsigned char iv[8];
    std::memcpy(iv, kFixedIv, sizeof(iv));
    // The library advances both iv and offset in place, so a local copy of the IV and an offset of
    // 0 make each call start the stream from the beginning.
    size_t offset = 0;
    mbedtls_blowfish_crypt_cfb64(&context, mode, kDatagramSize, &offset, iv, in, out);
    mbedtls_blowfish_free(&context);
}

DatagramBytes header(std::uint8_t type, std::uint32_t sessionId) {
    // Value-initialised, so any byte that a builder does not set is zero.
    DatagramBytes d{};
    d[0] = type;
    writeBe32(&d[1], sessionId);
    return d;
}

}  // namespace

void wipeKeyBytes(void* bytes, std::size_t length) { mbedtls_platform_zeroize(bytes, length); }

void encryptRendezvousDatagram(const SessionKey& key, const std::uint8_t* in, std::uint8_t* out) {
    cryptDatagram(MBEDTLS_BLOWFISH_ENCRYPT, key, in, out);
}

void decryptRendezvousDatagram(const SessionKey& key, const std::uint8_t* in, std::uint8_t* out) {
    cryptDatagram(MBEDTLS_BLOWFISH_DECRYPT, key, in, out);
}

std::uint32_t readBe32(const std::uint8_t* p) {
    // The first byte is the most significant, so 00 00 01 02 reads as 258.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void writeBe32(std::uint8_t* p, std::uint32_t value) {
    p[0] = static_cast<std::uint8_t>(value >> 24);
    p[1] = static_cast<std::uint8_t>(value >> 16);
    p[2] = static_cast<std::uint8_t>(value >> 8);
    p[3] = static_cast<std::uint8_t>(value);
}

sockaddr_storage ipv4Endpoint(const std::uint8_t* port2, const std::uint8_t* address4) {
    sockaddr_storage storage{};
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    std::memcpy(&in->sin_port, port2, 2);
    std::memcpy(&in->sin_addr, address4, 4);
    return storage;
}

DatagramBytes buildKeyOffer(const std::array<std::uint8_t, 32>& publicValue) {
    // A key offer has session id 0 and carries the public value in bytes 5–36.
    DatagramBytes d = header(kKeyOffer, 0);
    std::copy(publicValue.begin(), publicValue.end(), d.begin() + 5);
    return d;
}

DatagramBytes buildRegistration(std::uint32_t sessionId, const FarlinkIdBytes& id, const FarlinkPinBytes& pin,
                                std::uint8_t registrantKind, const sockaddr_in& own) {
    // Id in bytes 5–20, pin in 21–24 (25–28 stay zero), kind in 29, then port in 30–31 and address
    // in 32–35, copied from sockaddr_in and so already in network order.
    DatagramBytes d = header(kRegistration, sessionId);
    std::copy(id.begin(), id.end(), d.begin() + 5);
    std::copy(pin.begin(), pin.end(), d.begin() + 21);
    d[29] = registrantKind;
    std::memcpy(&d[30], &own.sin_port, 2);
    std::memcpy(&d[32], &own.sin_addr, 4);
    return d;
}

DatagramBytes buildServerKeepalive(std::uint32_t sessionId) { return header(kServerKeepalive, sessionId); }

DatagramBytes buildPunchRequest(std::uint32_t sessionId, const FarlinkIdBytes& id, const SessionKey& ownKey,
                                std::string_view hardwareId) {
    DatagramBytes d = header(kPunchRequest, sessionId);
    std::copy(id.begin(), id.end(), d.begin() + 5);
    std::copy(ownKey.begin(), ownKey.end(), d.begin() + 21);
    // The key takes bytes 21–52 and the text takes 53–89, which is 37 bytes. At most 36 bytes are
    // copied, so byte 89 stays zero.
    std::size_t length = std::min(hardwareId.size(), kPeerTextSize - 1);
    std::memcpy(&d[53], hardwareId.data(), length);
    return d;
}

DatagramBytes buildPunchAnswer(std::uint32_t sessionId, const FarlinkIdBytes& id, const std::uint8_t* requestText,
                               const SessionKey& ownKey) {
    DatagramBytes d = header(kPunchAnswer, sessionId);
    std::copy(id.begin(), id.end(), d.begin() + 5);
    // requestText must hold at least 37 bytes. They fill bytes 21–57, and the own key then fills
    // 58–89 up to the end.
    std::memcpy(&d[21], requestText, kPeerTextSize);
    std::copy(ownKey.begin(), ownKey.end(), d.begin() + 58);
    return d;
}

DatagramBytes buildPunchConfirm(std::uint32_t sessionId) { return header(kPunchConfirm, sessionId); }

}  // namespace tavlink
