// The administration envelope against an independent Blowfish: the fixed
// vectors and the live comparison both come from Debian's python3-cryptography.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "net/wire/admin_cipher.h"
#include "tests/support/temp_dir.h"

namespace tavlink::test {
namespace {

// Copies the string's bytes as they are, without a terminator.
std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Formats each byte as two lowercase hex digits. The pair buffer holds the two digits and
// snprintf's terminator.
std::string hex(const std::vector<std::uint8_t>& data) {
    std::string out;
    char pair[3];
    for (std::uint8_t b : data) {
        std::snprintf(pair, sizeof(pair), "%02x", b);
        out += pair;
    }
    return out;
}

// Pads the password through AdminKey before encrypting. A refused key records a test failure and
// returns zero-filled output of the same length.
std::vector<std::uint8_t> encrypt(const std::string& password, const std::vector<std::uint8_t>& plain) {
    AdminKey key(password);
    std::vector<std::uint8_t> out(plain.size());
    EXPECT_TRUE(adminEncrypt(key.data(), key.size(), plain.data(), out.data(), plain.size()));
    return out;
}

// Builds 56 printable bytes, 0x21 through 0x58, the longest key the cipher accepts.
std::string fiftySixBytes() {
    std::string text;
    for (int i = 0; i < 56; ++i) text += static_cast<char>(0x21 + i);
    return text;
}

TEST(AdminCipher, MatchesTheIndependentVectors) {
    struct Case {
        std::string password;
        std::vector<std::uint8_t> plain;
        const char* cipherHex;
    };
    const Case cases[] = {
        // 3 bytes: the key is abc and five zero bytes.
        {"abc", bytes("The quick brown fox jumps over the lazy dog"),
         "40c4d0e9bd0baa9401f7f71dbdbfc6807442d6fb1d86e2c6b4b81cf58d7ba56006daddafec35d7bb46b3ee"},
        {"password", std::vector<std::uint8_t>(17, 0), "c5d3d0ef55d65fe4b2f405e4a88cf314d2"},
        {fiftySixBytes(), bytes("remote administration"), "87577cc9e2b4a79ca704ada01a23246e9172576acd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password);
        // Encrypts into a separate buffer. The lines below repeat it in place to show both paths
        // give the same bytes.
        std::vector<std::uint8_t> cipher = encrypt(c.password, c.plain);
        EXPECT_EQ(hex(cipher), c.cipherHex);
        // Fixed IV and offset: the same text enciphers the same every time, and in place.
        std::vector<std::uint8_t> again = c.plain;
        AdminKey key(c.password);
        ASSERT_TRUE(adminEncrypt(key.data(), key.size(), again.data(), again.data(), again.size()));
        EXPECT_EQ(again, cipher);
        ASSERT_TRUE(adminDecrypt(key.data(), key.size(), again.data(), again.data(), again.size()));
        EXPECT_EQ(again, c.plain);
    }
}

// AdminKey pads keys shorter than 8 bytes with zeros, and a 56-byte key keeps its length.
TEST(AdminCipher, ShortPasswordsArePaddedWithZeros) {
    AdminKey key("abc");
    ASSERT_EQ(key.size(), 8u);
    EXPECT_EQ(std::vector<std::uint8_t>(key.data(), key.data() + 8),
              (std::vector<std::uint8_t>{'a', 'b', 'c', 0, 0, 0, 0, 0}));
    EXPECT_EQ(AdminKey(fiftySixBytes()).size(), 56u);
}

TEST(AdminCipher, RefusedKeysLeaveTheOutputUntouched) {
    const std::vector<std::uint8_t> plain = bytes("secret output");
    // Unpadded 3 bytes is below the cipher's 32 bits; 57 bytes is above its 448.
    for (std::string password : {std::string("abc"), fiftySixBytes() + "x"}) {
        SCOPED_TRACE(password.size());
        std::vector<std::uint8_t> out(plain.size(), 0xee);
        // Passes the raw password and bypasses AdminKey, so the 3-byte key reaches the cipher
        // unpadded.
        auto* key = reinterpret_cast<const std::uint8_t*>(password.data());
        EXPECT_FALSE(adminEncrypt(key, password.size(), plain.data(), out.data(), plain.size()));
        EXPECT_FALSE(adminDecrypt(key, password.size(), plain.data(), out.data(), plain.size()));
        // Both calls fail without writing, so every 0xee filler byte survives.
        EXPECT_EQ(out, std::vector<std::uint8_t>(plain.size(), 0xee));
    }
}

// Random keys and lengths (multiples of the block and not) through both
// implementations in one run.
TEST(AdminCipher, AgreesWithPythonCryptographyOnRandomInput) {
    const char* python = "/usr/bin/python3";
    // Skips the test on hosts without the interpreter instead of failing.
    if (access(python, X_OK) != 0) GTEST_SKIP() << "no " << python;
    TempDir dir;
    std::string script = dir.file("vectors.py");
    // The script draws key bytes as b % 255 + 1, so no key byte is zero. It pads short keys to 8
    // bytes as AdminKey does and encrypts in CFB mode with a fixed IV. Each printed line holds the
    // key, the plain text and the cipher text in hex, with '-' standing for an empty value.
    writeFile(script,
              "import os, sys, warnings\n"
              "warnings.simplefilter('ignore')\n"
              "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
              "iv = bytes.fromhex('a17f03c86e5d92b4')\n"
              "for n in (1, 8, 13, 56):\n"
              "  for size in (0, 1, 7, 8, 9, 64, 1031):\n"
              "    key = bytes(b % 255 + 1 for b in os.urandom(n))\n"
              "    plain = os.urandom(size)\n"
              "    padded = key + bytes(max(0, 8 - len(key)))\n"
              "    e = Cipher(algorithms.Blowfish(padded), modes.CFB(iv)).encryptor()\n"
              "    print(key.hex(), plain.hex() or '-', (e.update(plain) + e.finalize()).hex() or '-')\n");
    std::string out = dir.file("vectors.txt");
    // -I runs Python isolated from the user's environment. stderr goes to a file that the
    // assertion prints on failure.
    std::string command = std::string(python) + " -I " + script + " > " + out + " 2> " + dir.file("err.txt");
    ASSERT_EQ(std::system(command.c_str()), 0) << readFile(dir.file("err.txt"));
    auto unhex = [](const std::string& text) {
        std::vector<std::uint8_t> data;
        if (text == "-") return data;
        // Reads two hex digits per byte and turns "-" into an empty vector.
        for (std::size_t i = 0; i + 1 < text.size(); i += 2) data.push_back(std::stoi(text.substr(i, 2), nullptr, 16));
        return data;
    };
    std::string text = readFile(out);
    std::size_t lines = 0, at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        at = end + 1;
        // Splits each line at its two spaces into key, plain text and expected cipher text.
        std::size_t s1 = line.find(' '), s2 = line.find(' ', s1 + 1);
        std::vector<std::uint8_t> key = unhex(line.substr(0, s1));
        std::vector<std::uint8_t> plain = unhex(line.substr(s1 + 1, s2 - s1 - 1));
        std::string expected = line.substr(s2 + 1);
        SCOPED_TRACE(line);
        // Round-trips the key through a std::string, so AdminKey pads it as it would a typed
        // password.
        EXPECT_EQ(hex(encrypt(std::string(key.begin(), key.end()), plain)), expected == "-" ? "" : expected);
        ++lines;
    }
    // 4 key lengths × 7 sizes give 28 lines. A shorter file means the script stopped partway.
    EXPECT_EQ(lines, 28u);
}

}  // namespace
}  // namespace tavlink::test
