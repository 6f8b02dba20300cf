#pragma once
// X25519 through mbedTLS. Public values and the shared secret are 32-byte
// big-endian numbers (the byte-reverse of the little-endian strings of the
// usual X25519 encoding).
#include <mbedtls/ecp.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace tavlink {

using KeyRandom = int (*)(void* context, unsigned char* out, std::size_t length);

class KeyAgreement {
public:
    enum class Stage { None, LoadGroup, GeneratePublic, WritePublic, ComputeShared };

    KeyAgreement();
    ~KeyAgreement();
    KeyAgreement(const KeyAgreement&) = delete;
    KeyAgreement& operator=(const KeyAgreement&) = delete;

    // A fresh key pair; 0 or the library's code, with the failing step in failedStage().
    int makeKeyPair(KeyRandom random, void* context, std::array<std::uint8_t, 32>& publicValue);
    // 0 or the library's code.
    int computeShared(const std::uint8_t* otherPublic, KeyRandom random, void* context,
                      std::array<std::uint8_t, 32>& sessionKey);
    Stage failedStage() const { return failed_; }

private:
    mbedtls_ecp_group group_;
    mbedtls_mpi secret_;
    mbedtls_ecp_point public_;
    Stage failed_ = Stage::None;
};

}  // namespace tavlink
