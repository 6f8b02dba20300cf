#pragma once
// A CTR-DRBG seeded from the default entropy source. Each Farlink service
// kind owns one: it draws new PINs and the rendezvous key pairs.
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>

#include <cstddef>
#include <mutex>

namespace tavlink {

class FarlinkRandom {
public:
    FarlinkRandom();
    ~FarlinkRandom();
    FarlinkRandom(const FarlinkRandom&) = delete;
    FarlinkRandom& operator=(const FarlinkRandom&) = delete;

    // 0 or the library's code. Reseeds a generator seeded before.
    int seed();
    bool seeded() const;
    // 0 or the library's code (also when never seeded).
    int draw(unsigned char* out, std::size_t length);
    // The library's random-source signature; context is the FarlinkRandom.
    static int random(void* context, unsigned char* out, std::size_t length);
    // Frees the generator; a later seed starts it again.
    void release();

private:
    mutable std::mutex lock_;
    mbedtls_entropy_context entropy_;
    mbedtls_ctr_drbg_context drbg_;
    bool seeded_ = false;
};

enum class FarlinkKind { Plain, Tls };
// The process-wide generator of each kind.
FarlinkRandom& farlinkRandom(FarlinkKind kind);

}  // namespace tavlink
