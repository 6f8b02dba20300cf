/*
 * Checks the rendezvous building blocks against fixed vectors: the datagram cipher, X25519 key
 * agreement fed by a fixed random source, and the byte layout of each datagram builder. hex turns
 * a string of hex pairs into bytes, and zeros checks an inclusive range of a datagram. FixedRandom
 * plugs into KeyAgreement through its static draw callback and receives itself as the context
 * pointer.
 */
#include "farlink/rendezvous_protocol.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "farlink/key_agreement.h"

namespace tavlink {
namespace {

std::vector<std::uint8_t> hex(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    // Reads two characters at a time and drops a trailing odd one: "abc" gives {0xab}.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) bytes.push_back(std::stoi(text.substr(i, 2), nullptr, 16));
    return bytes;
}

bool zeros(const DatagramBytes& d, std::size_t from, std::size_t to) {
    // Both ends are inclusive: zeros(d, 37, 89) checks 53 bytes.
    for (std::size_t i = from; i <= to; ++i) {
        if (d[i] != 0) return false;
    }
    return true;
}

// Vectors computed with python3-cryptography (Blowfish in CFB mode, X25519).
TEST(RendezvousCipher, MatchesReferenceVector) {
    SessionKey key;
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x20 + i);
    DatagramBytes clear;
    // The bytes run 3, 10, 17 and so on, so neighbouring positions differ.
    for (std::size_t i = 0; i < clear.size(); ++i) clear[i] = static_cast<std::uint8_t>((i * 7 + 3) % 256);
    const auto expected = hex(
        "7862ebd8b747f7a3063b191269e250e2b0d5e197a9191aa177ca45a8a710e63b8b5141e8052b445c0a54ac8540d1183d0f653c8079a9"
        "3a58245ce523effd051faf65fb79b9d7348829bd9e27a325fce0c7134e51c7d92e090f8e");
    DatagramBytes enciphered{}, again{}, back{};
    encryptRendezvousDatagram(key, clear.data(), enciphered.data());
    EXPECT_EQ(std::vector<std::uint8_t>(enciphered.begin(), enciphered.end()), expected);
    encryptRendezvousDatagram(key, clear.data(), again.data());
    // The same key and input give the same output, so no state carries over from one call to the
    // next.
    EXPECT_EQ(enciphered, again);
    decryptRendezvousDatagram(key, enciphered.data(), back.data());
    // Decrypting the enciphered bytes gives back the clear datagram.
    EXPECT_EQ(back, clear);
}

// Hands out fixed bytes, as the generator would.
struct FixedRandom {
    std::vector<std::uint8_t> bytes;
    std::size_t at = 0;
    // Has the callback shape KeyAgreement takes (context, output, length) and returns 0 for
    // success.
    static int draw(void* context, unsigned char* out, std::size_t length) {
        auto* self = static_cast<FixedRandom*>(context);
        // at keeps growing and the modulo wraps it, so an 8-byte table repeats every 8 bytes
        // drawn.
        for (std::size_t i = 0; i < length; ++i) out[i] = self->bytes[self->at++ % self->bytes.size()];
        return 0;
    }
};

TEST(RendezvousKeyAgreement, MatchesReferenceVector) {
    FixedRandom random{hex("a5a8bf8291e4ebfecdd0272a390c136675784f52a1b4bb8e9de0f7fac9dc2336")};
    KeyAgreement keys;
    std::array<std::uint8_t, 32> publicValue{};
    ASSERT_EQ(keys.makeKeyPair(FixedRandom::draw, &random, publicValue), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(publicValue.begin(), publicValue.end()),
              hex("0a1da286196a76d091e3ed99e0d4ecb2d57a108e332481a88d01deb1e948104a"));
    const auto peerPublic = hex("2a5ea55fb8079dda47ade3be0ce63c79467719287fe596185c82396531249c7d");
    SessionKey shared{};
    // computeShared also draws from the source; with the same fixed bytes the result must still
    // match the vector.
    ASSERT_EQ(keys.computeShared(peerPublic.data(), FixedRandom::draw, &random, shared), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(shared.begin(), shared.end()),
              hex("53b73da0df603cf69fcbbe58e9e56b096d4e9a198da20e31e2ebe9e776c718ba"));
}

TEST(RendezvousKeyAgreement, BothSidesAgree) {
    // Each side has its own table, so their private values differ and the shared keys still have
    // to agree.
    FixedRandom a{hex("0102030405060708")}, b{hex("f0e0d0c0b0a09080")};
    KeyAgreement left, right;
    std::array<std::uint8_t, 32> leftPublic{}, rightPublic{};
    ASSERT_EQ(left.makeKeyPair(FixedRandom::draw, &a, leftPublic), 0);
    ASSERT_EQ(right.makeKeyPair(FixedRandom::draw, &b, rightPublic), 0);
    SessionKey k1{}, k2{};
    ASSERT_EQ(left.computeShared(rightPublic.data(), FixedRandom::draw, &a, k1), 0);
    ASSERT_EQ(right.computeShared(leftPublic.data(), FixedRandom::draw, &b, k2), 0);
    EXPECT_EQ(k1, k2);
}

TEST(RendezvousDatagrams, LayoutsLeaveUndefinedBytesZero) {
    std::array<std::uint8_t, 32> publicValue;
    publicValue.fill(0xab);
    DatagramBytes offer = buildKeyOffer(publicValue);
    EXPECT_EQ(offer[0], kKeyOffer);
    EXPECT_TRUE(zeros(offer, 1, 4));
    EXPECT_EQ(offer[5], 0xab);
    EXPECT_EQ(offer[36], 0xab);
    // The 32-byte public value fills 5..36 and nothing follows it.
    EXPECT_TRUE(zeros(offer, 37, 89));

    FarlinkIdBytes id;
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i + 1);
    FarlinkPinBytes pin{0x12, 0x34, 0x56, 0x78};
    sockaddr_in own{};
    // htons stores 0x1f and then 0x90 in network order, which is what bytes 30 and 31 must show.
    own.sin_port = htons(0x1f90);
    inet_pton(AF_INET, "127.0.0.2", &own.sin_addr);
    DatagramBytes reg = buildRegistration(0xdeadbeef, id, pin, 1, own);
    EXPECT_EQ(reg[0], kRegistration);
    EXPECT_EQ(readBe32(&reg[1]), 0xdeadbeefu);
    EXPECT_EQ(std::memcmp(&reg[5], id.data(), 16), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(reg.begin() + 21, reg.begin() + 25), (std::vector<std::uint8_t>{0x12, 0x34, 0x56, 0x78}));
    EXPECT_TRUE(zeros(reg, 25, 28));
    EXPECT_EQ(reg[29], 1);
    EXPECT_EQ(reg[30], 0x1f);
    EXPECT_EQ(reg[31], 0x90);
    EXPECT_EQ(std::vector<std::uint8_t>(reg.begin() + 32, reg.begin() + 36), (std::vector<std::uint8_t>{127, 0, 0, 2}));
    EXPECT_TRUE(zeros(reg, 36, 89));

    SessionKey key;
    key.fill(0x5c);
    DatagramBytes request = buildPunchRequest(7, id, key, "nb025e00a1b2c3");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&request[53])), "nb025e00a1b2c3");
    EXPECT_TRUE(zeros(request, 67, 89));
    // A text too long for the field still ends in a NUL.
    DatagramBytes longRequest = buildPunchRequest(7, id, key, std::string(60, 'x'));
    // 60 characters would run past the end, so the text is cut to 36 characters at 53..88 with the
    // NUL at 89.
    EXPECT_EQ(longRequest[89], 0);
    EXPECT_EQ(longRequest[88], 'x');

    DatagramBytes answer = buildPunchAnswer(9, id, &request[53], key);
    // The answer copies the request's 37-byte text field into 21..57, and the key fills 58..89.
    EXPECT_EQ(std::memcmp(&answer[21], &request[53], 37), 0);
    EXPECT_EQ(std::memcmp(&answer[58], key.data(), 32), 0);

    // Keepalive and confirmation share a layout: the session id at 1..4 and zeros after it.
    for (const DatagramBytes& d : {buildServerKeepalive(0x01020304), buildPunchConfirm(0x01020304)}) {
        EXPECT_EQ(readBe32(&d[1]), 0x01020304u);
        EXPECT_TRUE(zeros(d, 5, 89));
    }
}

}  // namespace
}  // namespace tavlink
