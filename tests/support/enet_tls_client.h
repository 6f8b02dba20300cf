#pragma once
// The remote client program's TLS over a Farlink peer link, for tests:
// mbedTLS in the client role on an EnetTestPeer (it does not check the
// server's certificate and may present one of its own). Each record goes in
// one packet, or, to check the server's reader, its header in one packet and
// the rest in the next. Used by one thread until bridge() hands it to its own.
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "runtime/unique_fd.h"
#include "tests/support/enet_test_peer.h"

namespace tavlink::test {

class EnetTlsClient {
public:
    enum class Records { Whole, HeaderApart };

    // wait: how long a read waits for the next packet before taking the link as ended.
    explicit EnetTlsClient(EnetTestPeer& peer, Records records = Records::Whole,
                           std::chrono::milliseconds wait = std::chrono::milliseconds(10000));
    ~EnetTlsClient();
    EnetTlsClient(const EnetTlsClient&) = delete;
    EnetTlsClient& operator=(const EnetTlsClient&) = delete;

    // Offer nothing newer than TLS 1.1 (to check that the server refuses it).
    void limitToTls11() { tls11_ = true; }
    // False (with error() set) on failure.
    bool handshake(const std::string& certFile = "", const std::string& keyFile = "");
    bool writeAll(const void* data, std::size_t size);
    // As writeAll, but every record it makes travels in one packet.
    bool writeInOnePacket(const void* data, std::size_t size);
    // False at the end of the stream or on an error.
    bool readAll(void* buffer, std::size_t size);
    int error() const { return error_; }
    std::size_t packetsSent() const { return packetsSent_; }

    // From here on a thread of its own carries the plain bytes between the
    // session and the returned stream socket (for a ProtocolClient).
    int bridge();

private:
    // Writes (the bytes are only read) or reads them all.
    bool transferAll(unsigned char* bytes, std::size_t size, bool writing);
    static int sendRecord(void* self, const unsigned char* data, std::size_t size);
    static int receiveBytes(void* self, unsigned char* buffer, std::size_t size);
    void pump();

    EnetTestPeer& peer_;
    Records records_;
    std::chrono::milliseconds wait_;
    bool tls11_ = false;
    bool waiting_ = true;  // the receive callback waits for a packet
    bool bundling_ = false;
    std::vector<std::uint8_t> bundle_;  // records held for one packet
    std::vector<std::uint8_t> pending_;
    std::size_t offset_ = 0;
    std::size_t packetsSent_ = 0;
    int error_ = 0;
    mbedtls_entropy_context entropy_;
    mbedtls_ctr_drbg_context drbg_;
    mbedtls_ssl_config config_;
    mbedtls_ssl_context session_;
    mbedtls_x509_crt cert_;
    mbedtls_pk_context key_;
    UniqueFd bridge_;
    std::atomic<bool> stop_{false};
    std::thread pumpThread_;
};

}  // namespace tavlink::test
