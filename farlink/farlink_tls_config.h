#pragma once
// The TLS server configuration every Farlink peer link of the TLS kind runs
// inside: the server's certificate chain and key from SSLCert, optionally the
// trusted CAs and their revocation list.
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crl.h>
#include <mbedtls/x509_crt.h>

#include <optional>
#include <string>

namespace tavlink {

struct TlsFileSettings {
    std::string certFile;  // certificate chain and private key
    std::optional<std::string> caFile;
    std::optional<std::string> crlFile;
};

class FarlinkTlsConfig {
public:
    FarlinkTlsConfig();
    ~FarlinkTlsConfig();
    FarlinkTlsConfig(const FarlinkTlsConfig&) = delete;
    FarlinkTlsConfig& operator=(const FarlinkTlsConfig&) = delete;

    // 1, or 0 after logging what failed.
    int farlinkSslServiceSetup(const TlsFileSettings& files);
    const mbedtls_ssl_config* sslConfig() const { return &sslConfig_; }

private:
    mbedtls_entropy_context sslEntropy_;
    mbedtls_ctr_drbg_context sslRandom_;
    mbedtls_ssl_config sslConfig_;
    mbedtls_x509_crt ownCert_;
    mbedtls_x509_crt caChain_;
    mbedtls_x509_crl crl_;
    mbedtls_pk_context privateKey_;
};

}  // namespace tavlink
