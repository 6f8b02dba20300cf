#pragma once
// TLS over one TCP socket, the server taking the TLS server role; accepted by
// the TLS listener or opened by the TLS reverse connector.
//
// One session is never used by two threads at once: every library call runs
// under the transport's own lock, on a socket the library reads and writes
// without blocking. Waiting for the socket happens outside the lock, so a
// read blocked for lack of data never holds up a writer (full duplex), and a
// writer blocked on a full socket never holds up the reader.
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "net/transport/tls_server_config.h"
#include "net/transport/transport.h"
#include "runtime/limits.h"

namespace tavlink {

class TlsTransport final : public Transport {
public:
    enum class Kind { Accepted, Reverse };
    // The whole handshake must finish in this time, so a silent peer holds
    // its slot and the thread that sets its link up only this long.

    // Takes the connected socket over; the configuration outlives the transport.
    TlsTransport(std::shared_ptr<const TlsServerConfig> config, int fd, Kind kind);
    ~TlsTransport() override;

    int setNoDelay() override;
    void shutdown() override;
    int localAddress(sockaddr_storage* address, socklen_t* length) override;
    int handshake() override;
    ssize_t read(void* buffer, std::size_t length) override;
    // read returns what one record holds.
    bool canReadAhead() const override { return true; }
    ssize_t write(const void* data, std::size_t length, bool more) override;
    // Records on the socket, or bytes of one the session has decrypted.
    bool bytesWaiting() const override;
    bool waitReadable() override;
    void close() override;
    std::string describe() const override;
    PeerCertificate peerCertificate() const override {
        return peerKnown_.load(std::memory_order_acquire) ? peer_ : PeerCertificate{};
    }
    void interrupt() override;

    int fd() const { return fd_.load(std::memory_order_acquire); }
    // Tests shorten the handshake deadline.
    void setHandshakeTimeout(std::chrono::milliseconds timeout) { handshakeTimeout_ = timeout; }

private:
    static int sendToSocket(void* self, const unsigned char* data, std::size_t length);
    static int receiveFromSocket(void* self, unsigned char* buffer, std::size_t length);
    // Waits for the socket outside the lock; false when waiting failed or the
    // time (milliseconds, -1: none) ran out.
    bool waitForSocket(int libraryResult, int timeoutMs) const;
    // Maps a failed library call to errno (the receiver must never see a
    // stale EAGAIN); socketErrno is that of the socket call that failed.
    static void setErrnoFor(int libraryResult, int socketErrno);

    std::shared_ptr<const TlsServerConfig> config_;
    Kind kind_;
    std::atomic<int> fd_;
    std::chrono::milliseconds handshakeTimeout_{kTlsHandshakeTimeout};
    mutable std::mutex lock_;  // the session and the network context
    mbedtls_net_context net_;
    mbedtls_ssl_context session_;
    int socketErrno_ = 0;  // errno of the socket call that failed last, under lock_
    PeerCertificate peer_;                // written once, by the handshake
    std::atomic<bool> peerKnown_{false};  // set after peer_
};

}  // namespace tavlink
