#pragma once
// TLS over the Farlink peer link, the server taking the TLS server role
// whichever side opened the ENet connection. Each TLS record travels as one
// reliable ENet packet both ways.
//
// Every library call runs under the transport's own lock and never waits:
// the receive callback takes only packets that have already arrived, and
// waiting for the next one happens outside the lock, so the reader never
// holds up a writer.
#include <mbedtls/ssl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "farlink/farlink_peer_link.h"
#include "farlink/farlink_tls_config.h"
#include "farlink/rendezvous_client.h"
#include "net/transport/transport.h"
#include "runtime/limits.h"

namespace tavlink {

class FarlinkTlsPeerTransport final : public Transport {
public:
    // The handshake runs on the rendezvous thread, which registers nobody
    // else meanwhile: one silent peer may not hold it for long.

    // stopRequest: the service's stop request, consulted during the handshake
    // only; the configuration outlives every session made on it.
    FarlinkTlsPeerTransport(std::unique_ptr<FarlinkPeerLink> link, std::shared_ptr<FarlinkTlsConfig> config,
                            const std::atomic<bool>* stopRequest);
    ~FarlinkTlsPeerTransport() override;

    int setNoDelay() override { return 0; }
    // No close-notify: the link simply ends.
    void shutdown() override { link_->shutdown(); }
    int localAddress(sockaddr_storage* address, socklen_t* length) override;
    int handshake() override;
    ssize_t read(void* buffer, std::size_t length) override;
    // Takes at most one record's worth; the caller writes the rest in further calls.
    ssize_t write(const void* data, std::size_t length, bool more) override;
    void close() override;
    std::string describe() const override;
    PeerCertificate peerCertificate() const override {
        return peerKnown_.load(std::memory_order_acquire) ? peer_ : PeerCertificate{};
    }
    void interrupt() override { link_->interrupt(); }

    // Tests shorten the handshake deadline.
    void setHandshakeTimeout(std::chrono::milliseconds timeout) { handshakeTimeout_ = timeout; }

private:
    static int farlinkSslBioSend(void* self, const unsigned char* data, std::size_t length);
    static int farlinkSslBioRecv(void* self, unsigned char* buffer, std::size_t length);
    // Outside the lock; false when the deadline passed first. A stop request
    // ends the link, which the handshake then sees as the end of the stream.
    bool waitForPeer(std::chrono::steady_clock::time_point deadline);
    bool stopRequested() const;

    std::unique_ptr<FarlinkPeerLink> link_;
    std::shared_ptr<FarlinkTlsConfig> config_;
    const std::atomic<bool>* stopRequest_;
    std::chrono::milliseconds handshakeTimeout_{kTlsHandshakeTimeout};
    mutable std::mutex lock_;  // the session
    mbedtls_ssl_context session_;
    PeerCertificate peer_;                // written once, by the handshake
    std::atomic<bool> peerKnown_{false};  // set after peer_
};

// The TLS kind's hand-over of a punched path.
void onFarlinkSslPeerReady(PunchedPath path, std::shared_ptr<FarlinkTlsConfig> config,
                           const std::atomic<bool>* stopRequest);

}  // namespace tavlink
