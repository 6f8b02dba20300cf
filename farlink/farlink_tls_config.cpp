/*
 * Builds the mbedTLS server configuration for the TLS kind in one call that stops at the first
 * failing step: own certificate, optional CA chain and revocation list, private key, a private
 * DRBG, then server defaults, a TLS 1.2 minimum, the random source and the own certificate. The
 * object owns every context that sslConfig_ points into, so it must outlive each session that uses
 * sslConfig().
 */
#include "farlink/farlink_tls_config.h"

#include <cstdlib>

#include "net/transport/tls_server_config.h"
#include "runtime/logger.h"

namespace tavlink {

// Every context is initialised here, so the destructor can free all of them whichever step the
// setup reached.
FarlinkTlsConfig::FarlinkTlsConfig() {
    mbedtls_entropy_init(&sslEntropy_);
    mbedtls_ctr_drbg_init(&sslRandom_);
    mbedtls_ssl_config_init(&sslConfig_);
    mbedtls_x509_crt_init(&ownCert_);
    mbedtls_x509_crt_init(&caChain_);
    mbedtls_x509_crl_init(&crl_);
    mbedtls_pk_init(&privateKey_);
}

FarlinkTlsConfig::~FarlinkTlsConfig() {
    mbedtls_x509_crt_free(&ownCert_);
    mbedtls_x509_crt_free(&caChain_);
    mbedtls_ssl_config_free(&sslConfig_);
    mbedtls_ctr_drbg_free(&sslRandom_);
    mbedtls_entropy_free(&sslEntropy_);
    mbedtls_pk_free(&privateKey_);
    mbedtls_x509_crl_free(&crl_);
}

int FarlinkTlsConfig::farlinkSslServiceSetup(const TlsFileSettings& files) {
    const char* cert = files.certFile.c_str();
    if (int rc = mbedtls_x509_crt_parse_file(&ownCert_, cert); rc != 0) {
        logError("Error -0x%04x loading SSL Certificate file %s, %s", std::abs(rc), cert, tlsErrorText(rc).c_str());
        return 0;
    }
    // Without a CA file no chain is set on the configuration, and a CRL file is then not read at
    // all.
    if (files.caFile) {
        if (int rc = mbedtls_x509_crt_parse_file(&caChain_, files.caFile->c_str()); rc != 0) {
            logError("Error %d loading SSL CA file %s, %s", std::abs(rc), files.caFile->c_str(),
                     tlsErrorText(rc).c_str());
            return 0;
        }
        if (files.crlFile) {
            if (int rc = mbedtls_x509_crl_parse_file(&crl_, files.crlFile->c_str()); rc != 0) {
                logError("Error -0x%04x loading SSL CRL file %s, %s", std::abs(rc), files.crlFile->c_str(),
                         tlsErrorText(rc).c_str());
                return 0;
            }
        }
        // The revocation list is passed only when one was loaded; otherwise the chain is used
        // without revocation data.
        mbedtls_ssl_conf_ca_chain(&sslConfig_, &caChain_, files.crlFile ? &crl_ : nullptr);
    }
    // The key is read from the same file as the certificate, so SSLCert must hold both.
    if (int rc = mbedtls_pk_parse_keyfile(&privateKey_, cert, nullptr); rc != 0) {
        logError("Error -0x%04x loading SSL Certificate (key) file %s, %s", std::abs(rc), cert,
                 tlsErrorText(rc).c_str());
        return 0;
    }
    // A DRBG of its own, seeded here, feeds the handshakes, separate from the kind's
    // FarlinkRandom.
    if (int rc = mbedtls_ctr_drbg_seed(&sslRandom_, mbedtls_entropy_func, &sslEntropy_, nullptr, 0); rc != 0) {
        logError("Error -0x%04x loading SSL Certificate (key) file %s, %s", std::abs(rc), cert,
                 tlsErrorText(rc).c_str());
        return 0;
    }
    if (int rc = mbedtls_ssl_config_defaults(&sslConfig_, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                             MBEDTLS_SSL_PRESET_DEFAULT);
        rc != 0) {
        logError("Error -0x%04x setting SSL config defaults, %s", std::abs(rc), tlsErrorText(rc).c_str());
        return 0;
    }
    // The library would otherwise still accept TLS 1.0 and 1.1, as the listener does not.
    mbedtls_ssl_conf_min_version(&sslConfig_, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    // The random source points at sslRandom_, one more reason the object must outlive its
    // sessions.
    mbedtls_ssl_conf_rng(&sslConfig_, mbedtls_ctr_drbg_random, &sslRandom_);
    if (int rc = mbedtls_ssl_conf_own_cert(&sslConfig_, &ownCert_, &privateKey_); rc != 0) {
        logError("Error -0x%04x setting SSL config own cert, %s", std::abs(rc), tlsErrorText(rc).c_str());
        return 0;
    }
    // 1 only after every step above has succeeded.
    return 1;
}

}  // namespace tavlink
