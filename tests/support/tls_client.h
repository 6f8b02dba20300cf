#pragma once
// The client end of a TLS link for tests and benchmarks, on mbedTLS in the
// client role: it does not check the server's certificate, and may present
// one of its own. Full duplex: one thread may write while another reads.
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace tavlink::test {

// A client session on the configuration (not checking the server's
// certificate, presenting certFile's when given); 0 or the library's code.
int setUpTestClientSession(mbedtls_ssl_context& session, mbedtls_ssl_config& config, mbedtls_ctr_drbg_context& drbg,
                           mbedtls_entropy_context& entropy, mbedtls_x509_crt& cert, mbedtls_pk_context& key,
                           const std::string& certFile, const std::string& keyFile);

class TlsClient {
public:
    TlsClient();
    ~TlsClient();
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    // TCP connect and TLS handshake; false (with error() set) on failure.
    bool connect(std::uint16_t port, const std::string& host = "127.0.0.1", const std::string& certFile = "",
                 const std::string& keyFile = "");
    bool writeAll(const void* data, std::size_t size);
    // False at the end of the stream or on an error.
    bool readAll(void* buffer, std::size_t size);
    void close();
    int error() const { return error_; }  // the library's code of the failure

private:
    static int sendRaw(void* self, const unsigned char* data, std::size_t size);
    static int receiveRaw(void* self, unsigned char* buffer, std::size_t size);
    bool wait(int result);
    // Writes (the bytes are only read) or reads them all.
    bool transferAll(unsigned char* bytes, std::size_t size, bool writing);

    int fd_ = -1;
    int error_ = 0;
    std::mutex lock_;
    mbedtls_entropy_context entropy_;
    mbedtls_ctr_drbg_context drbg_;
    mbedtls_ssl_config config_;
    mbedtls_ssl_context session_;
    mbedtls_x509_crt cert_;
    mbedtls_pk_context key_;
};

}  // namespace tavlink::test
