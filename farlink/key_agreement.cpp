/*
 * Holds one X25519 key pair in mbedTLS form. makeKeyPair loads Curve25519, draws the secret
 * through the caller's random function and writes the public value; computeShared combines that
 * secret with the other side's 32 bytes. failed_ records which step failed last, for the caller's
 * error message.
 */
#include "farlink/key_agreement.h"

#include <mbedtls/ecdh.h>

namespace tavlink {

KeyAgreement::KeyAgreement() {
    mbedtls_ecp_group_init(&group_);
    mbedtls_mpi_init(&secret_);
    mbedtls_ecp_point_init(&public_);
}

KeyAgreement::~KeyAgreement() {
    mbedtls_ecp_point_free(&public_);
    mbedtls_mpi_free(&secret_);
    mbedtls_ecp_group_free(&group_);
}

int KeyAgreement::makeKeyPair(KeyRandom random, void* context, std::array<std::uint8_t, 32>& publicValue) {
    // The group is reloaded on every call, and a second call replaces the earlier key pair.
    if (int rc = mbedtls_ecp_group_load(&group_, MBEDTLS_ECP_DP_CURVE25519); rc != 0) {
        failed_ = Stage::LoadGroup;
        return rc;
    }
    if (int rc = mbedtls_ecdh_gen_public(&group_, &secret_, &public_, random, context); rc != 0) {
        failed_ = Stage::GeneratePublic;
        return rc;
    }
    // Only X is written: a Curve25519 point travels as its x-coordinate, 32 bytes big-endian.
    if (int rc = mbedtls_mpi_write_binary(&public_.X, publicValue.data(), publicValue.size()); rc != 0) {
        failed_ = Stage::WritePublic;
        return rc;
    }
    failed_ = Stage::None;
    return 0;
}

int KeyAgreement::computeShared(const std::uint8_t* otherPublic, KeyRandom random, void* context,
                                std::array<std::uint8_t, 32>& sessionKey) {
    mbedtls_ecp_point other;
    mbedtls_ecp_point_init(&other);
    mbedtls_mpi shared;
    mbedtls_mpi_init(&shared);
    int rc = mbedtls_mpi_read_binary(&other.X, otherPublic, 32);
    // Z set to 1 turns the received x-coordinate into an affine point the library can use.
    if (rc == 0) rc = mbedtls_mpi_lset(&other.Z, 1);
    if (rc == 0) rc = mbedtls_ecdh_compute_shared(&group_, &shared, &other, &secret_, random, context);
    if (rc == 0) rc = mbedtls_mpi_write_binary(&shared, sessionKey.data(), sessionKey.size());
    // Success does not set failed_ back to None.
    if (rc != 0) failed_ = Stage::ComputeShared;
    mbedtls_mpi_free(&shared);
    // Both temporaries are freed on success and on failure alike.
    mbedtls_ecp_point_free(&other);
    return rc;
}

}  // namespace tavlink
