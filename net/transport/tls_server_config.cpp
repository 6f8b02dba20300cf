/*
 * Builds and owns the library objects that one TLS server configuration needs. The constructor
 * initialises every object and the destructor frees them all, so a configuration left half built
 * by a failed build is torn down the same way. build loads the own chain, then the optional CA
 * chain and revocation list, then the key and random generator, and finally sets the server
 * defaults. buildTlsServerConfig wraps this and returns null on any failure.
 */
#include "net/transport/tls_server_config.h"

#include <mbedtls/error.h>

#include <cstdlib>

#include "runtime/logger.h"
#include "runtime/server_state.h"

namespace tavlink {

// The buffer cuts the text to 254 characters.
std::string tlsErrorText(int code) {
    char text[255] = {};
    mbedtls_strerror(code, text, sizeof(text));
    return text;
}

// For -0x0050 it gives 0x50, which "-0x%04x" prints back as -0x0050.
unsigned tlsCodeMagnitude(int code) { return static_cast<unsigned>(std::abs(code)); }

TlsServerConfig::TlsServerConfig() {
    mbedtls_x509_crt_init(&ownChain_);
    mbedtls_x509_crt_init(&caChain_);
    mbedtls_ssl_config_init(&config_);
    mbedtls_ctr_drbg_init(&drbg_);
    mbedtls_entropy_init(&entropy_);
    mbedtls_pk_init(&key_);
    mbedtls_x509_crl_init(&revocations_);
}

TlsServerConfig::~TlsServerConfig() {
    mbedtls_x509_crt_free(&ownChain_);
    mbedtls_x509_crt_free(&caChain_);
    mbedtls_ssl_config_free(&config_);
    mbedtls_ctr_drbg_free(&drbg_);
    mbedtls_entropy_free(&entropy_);
    mbedtls_pk_free(&key_);
    mbedtls_x509_crl_free(&revocations_);
}

bool TlsServerConfig::build(const TlsFiles& files) {
    const char* certificate = files.certificate.c_str();
    // A partly parsed chain (a positive count of failed certificates) is refused as well.
    int rc = mbedtls_x509_crt_parse_file(&ownChain_, certificate);
    if (rc != 0) {
        logError("Error -0x%04x loading SSL Certificate file %s, %s", tlsCodeMagnitude(rc), certificate,
                 tlsErrorText(rc).c_str());
        return false;
    }
    if (files.caFile) {
        rc = mbedtls_x509_crt_parse_file(&caChain_, files.caFile->c_str());
        if (rc != 0) {
            logError("Error %d loading SSL CA file %s, %s", static_cast<int>(tlsCodeMagnitude(rc)),
                     files.caFile->c_str(), tlsErrorText(rc).c_str());
            return false;
        }
        bool haveRevocations = false;
        if (files.crlFile) {
            rc = mbedtls_x509_crl_parse_file(&revocations_, files.crlFile->c_str());
            if (rc != 0) {
                logError("Error -0x%04x loading SSL CRL file %s, %s", tlsCodeMagnitude(rc), files.crlFile->c_str(),
                         tlsErrorText(rc).c_str());
                return false;
            }
            haveRevocations = true;
        }
        // The CA chain is set only when a CA file is given, and the revocation list only together
        // with it.
        mbedtls_ssl_conf_ca_chain(&config_, &caChain_, haveRevocations ? &revocations_ : nullptr);
    }
    // The key is read from the same file as the chain, so SSLCert must hold both.
    rc = mbedtls_pk_parse_keyfile(&key_, certificate, nullptr);
    // The generator is seeded only after the key loads, and either failure gives the same key-file
    // log line.
    if (rc == 0) rc = mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, nullptr, 0);
    if (rc != 0) {
        logError("Error -0x%04x loading SSL Certificate (key) file %s, %s", tlsCodeMagnitude(rc), certificate,
                 tlsErrorText(rc).c_str());
        return false;
    }
    rc = mbedtls_ssl_config_defaults(&config_, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                     MBEDTLS_SSL_PRESET_DEFAULT);
    if (rc != 0) {
        logError("Error -0x%04x setting SSL config defaults, %s", tlsCodeMagnitude(rc), tlsErrorText(rc).c_str());
        return false;
    }
    // The library would otherwise still accept TLS 1.0 and 1.1.
    mbedtls_ssl_conf_min_version(&config_, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    // With the library's threading on, the generator locks itself: every
    // session of the service draws from it, on any thread.
    mbedtls_ssl_conf_rng(&config_, mbedtls_ctr_drbg_random, &drbg_);
    rc = mbedtls_ssl_conf_own_cert(&config_, &ownChain_, &key_);
    if (rc != 0) {
        logError("Error -0x%04x setting SSL config own cert, %s", tlsCodeMagnitude(rc), tlsErrorText(rc).c_str());
        return false;
    }
    return true;
}

TlsFiles serverTlsFiles() {
    const ServerState& state = serverState();
    TlsFiles files;
    files.certificate = state.sslCert.value_or("");
    files.caFile = state.sslCaFile;
    // The revocation list is taken only when a CA file is set, matching build, which reads it only
    // in that case.
    if (state.sslCaFile) files.crlFile = state.sslCrlFile;
    return files;
}

std::shared_ptr<TlsServerConfig> buildTlsServerConfig(const TlsFiles& files) {
    auto config = std::make_shared<TlsServerConfig>();
    // The half-built configuration is released here, and its destructor frees whatever was loaded.
    if (!config->build(files)) return nullptr;
    return config;
}

}  // namespace tavlink
