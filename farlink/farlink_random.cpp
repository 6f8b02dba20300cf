/*
 * Wraps an mbedTLS CTR-DRBG behind one mutex, so seeding, drawing and releasing from different
 * threads never overlap. draw refuses until a seed has succeeded, and farlinkRandom hands out one
 * generator per service kind, each shared by every caller of that kind.
 */
#include "farlink/farlink_random.h"

namespace tavlink {

FarlinkRandom::FarlinkRandom() {
    mbedtls_entropy_init(&entropy_);
    mbedtls_ctr_drbg_init(&drbg_);
}

FarlinkRandom::~FarlinkRandom() {
    mbedtls_ctr_drbg_free(&drbg_);
    mbedtls_entropy_free(&entropy_);
}

int FarlinkRandom::seed() {
    std::lock_guard<std::mutex> guard(lock_);
    // Freeing and re-initialising before seeding lets seed run again on a generator that was
    // seeded before.
    mbedtls_ctr_drbg_free(&drbg_);
    mbedtls_ctr_drbg_init(&drbg_);
    int rc = mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, nullptr, 0);
    // seeded_ turns true only when the library seeded the generator; any error code leaves it
    // false.
    seeded_ = rc == 0;
    return rc;
}

bool FarlinkRandom::seeded() const {
    std::lock_guard<std::mutex> guard(lock_);
    return seeded_;
}

int FarlinkRandom::draw(unsigned char* out, std::size_t length) {
    std::lock_guard<std::mutex> guard(lock_);
    // An unseeded or released generator reports the entropy-source error instead of producing
    // bytes.
    if (!seeded_) return MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED;
    return mbedtls_ctr_drbg_random(&drbg_, out, length);
}

int FarlinkRandom::random(void* context, unsigned char* out, std::size_t length) {
    return static_cast<FarlinkRandom*>(context)->draw(out, length);
}

void FarlinkRandom::release() {
    std::lock_guard<std::mutex> guard(lock_);
    mbedtls_ctr_drbg_free(&drbg_);
    mbedtls_ctr_drbg_init(&drbg_);
    seeded_ = false;
}

// Any kind other than Tls gets the plain generator; both are function-local statics, built on
// first use.
FarlinkRandom& farlinkRandom(FarlinkKind kind) {
    static FarlinkRandom plain;
    static FarlinkRandom tls;
    return kind == FarlinkKind::Tls ? tls : plain;
}

}  // namespace tavlink
