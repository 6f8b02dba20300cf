/*
 * Encrypts and decrypts remote-administration payloads. Both directions share adminCrypt, which
 * builds a fresh Blowfish context from the key and runs one CFB-64 pass from a local copy of the
 * IV. It then wipes the context and that copy. AdminKey holds the password bytes used as that key.
 */
#include "net/wire/admin_cipher.h"

#include <mbedtls/blowfish.h>
#include <mbedtls/platform_util.h>

#include <algorithm>
#include <cstring>

#include "runtime/logger.h"

namespace tavlink {
namespace {

constexpr std::uint8_t kAdminIv[MBEDTLS_BLOWFISH_BLOCKSIZE] = {0xa1, 0x7f, 0x03, 0xc8, 0x6e, 0x5d, 0x92, 0xb4};

bool adminCrypt(int mode, const std::uint8_t* key, std::size_t keyLength, const std::uint8_t* input,
                std::uint8_t* output, std::size_t length) {
    // An overlong key is caught before setkey and logged by its length; setkey itself refuses keys
    // that are too short.
    if (keyLength > kAdminPasswordMax) {
        logError("Remote admin key of %zu bytes is longer than the cipher takes", keyLength);
        return false;
    }
    mbedtls_blowfish_context context;
    mbedtls_blowfish_init(&context);
    // setkey takes the length in bits: a 16-byte key gives 128.
    int rc = mbedtls_blowfish_setkey(&context, key, static_cast<unsigned>(keyLength * 8));
    if (rc != 0) {
        mbedtls_blowfish_free(&context);
        logError("Remote admin cipher refused its key, -0x%04x", static_cast<unsigned>(-rc));
        return false;
    }
    unsigned char iv[MBEDTLS_BLOWFISH_BLOCKSIZE];
    // CFB advances the IV as it runs, so each call works on its own copy and the constant stays
    // unchanged for the next message.
    std::memcpy(iv, kAdminIv, sizeof(iv));
    std::size_t offset = 0;
    rc = mbedtls_blowfish_crypt_cfb64(&context, mode, length, &offset, iv, input, output);
    mbedtls_blowfish_free(&context);
    mbedtls_platform_zeroize(iv, sizeof(iv));
    if (rc != 0) {
        logError("Remote admin cipher failed, -0x%04x", static_cast<unsigned>(-rc));
        return false;
    }
    return true;
}

}  // namespace

// The vector starts as zeros and the password is copied over its start: "abc" gives 3 password
// bytes and 5 zeros, while a 20-byte password is kept as it is.
AdminKey::AdminKey(std::string_view password) : bytes_(std::max<std::size_t>(password.size(), 8), 0) {
    std::copy(password.begin(), password.end(), bytes_.begin());
}

AdminKey::~AdminKey() { mbedtls_platform_zeroize(bytes_.data(), bytes_.size()); }

bool adminEncrypt(const std::uint8_t* key, std::size_t keyLength, const std::uint8_t* input, std::uint8_t* output,
                  std::size_t length) {
    return adminCrypt(MBEDTLS_BLOWFISH_ENCRYPT, key, keyLength, input, output, length);
}

bool adminDecrypt(const std::uint8_t* key, std::size_t keyLength, const std::uint8_t* input, std::uint8_t* output,
                  std::size_t length) {
    return adminCrypt(MBEDTLS_BLOWFISH_DECRYPT, key, keyLength, input, output, length);
}

}  // namespace tavlink
