#pragma once
// One TLS server configuration: the own certificate chain and key from the
// SSLCert file, the optional CA chain and revocation list, and a random
// generator shared by every session made on it. The server takes the TLS
// server role on every link, also on those it opened itself.
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crl.h>
#include <mbedtls/x509_crt.h>

#include <memory>
#include <optional>
#include <string>

namespace tavlink {

// The library's text for an error code.
std::string tlsErrorText(int code);
// "-0x%04x" of a negative library code, as the log lines print it.
unsigned tlsCodeMagnitude(int code);

struct TlsFiles {
    std::string certificate;           // chain and private key (PEM or DER)
    std::optional<std::string> caFile;  // authorities trusted for client certificates
    std::optional<std::string> crlFile; // read only together with caFile
};

class TlsServerConfig {
public:
    TlsServerConfig();
    ~TlsServerConfig();
    TlsServerConfig(const TlsServerConfig&) = delete;
    TlsServerConfig& operator=(const TlsServerConfig&) = delete;

    // Loads the files and builds the configuration, logging the first
    // failure; false when the service cannot start.
    bool build(const TlsFiles& files);

    const mbedtls_ssl_config* config() const { return &config_; }

private:
    mbedtls_x509_crt ownChain_;
    mbedtls_x509_crt caChain_;
    mbedtls_x509_crl revocations_;
    mbedtls_pk_context key_;
    mbedtls_entropy_context entropy_;
    mbedtls_ctr_drbg_context drbg_;
    mbedtls_ssl_config config_;
};

// The TLS files of this run (read into ServerState at start-up).
TlsFiles serverTlsFiles();

// A configuration built from the files, or none (the failure is logged).
std::shared_ptr<TlsServerConfig> buildTlsServerConfig(const TlsFiles& files);

}  // namespace tavlink
