/*
 * Runs a TLS server session over a FarlinkPeerLink. The BIO callbacks send each outgoing TLS
 * record as one link packet and give the library only packets that have already arrived, so every
 * library call under lock_ returns quickly with a want-read or want-write code, and read, write
 * and the handshake wait on the link outside the lock before retrying. The handshake also watches
 * the service's stop flag and a deadline, and records the peer certificate that peerCertificate
 * returns.
 */
#include "farlink/farlink_tls_peer_transport.h"

#include <mbedtls/net_sockets.h>

#include <algorithm>
#include <cerrno>

#include "farlink/farlink_peer_transport.h"
#include "net/transport/tls_peer_certificate.h"
#include "net/transport/tls_server_handshake.h"

namespace tavlink {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kRecordHeader = 5;
// Waits for the peer wake this often to look at the stop request.
constexpr std::chrono::milliseconds kStopPoll = 250ms;

// These codes mean retry once the link is ready, not failure.
bool wantsIo(int result) { return result == MBEDTLS_ERR_SSL_WANT_READ || result == MBEDTLS_ERR_SSL_WANT_WRITE; }

// A zero return, a close-notify alert and a connection end all make read return 0.
bool endOfStream(int result) {
    return result == 0 || result == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || result == MBEDTLS_ERR_SSL_CONN_EOF;
}

// The whole record that starts at data, or what there is of it.
std::size_t recordLength(const unsigned char* data, std::size_t available) {
    if (available < kRecordHeader) return available;
    // Bytes 3 and 4 of the 5-byte TLS record header hold the body length, big-endian: with 0x01
    // 0x00 and 300 bytes available the record is 5 + 256 = 261 bytes; with fewer than 5 bytes
    // everything available is taken.
    return std::min(available, kRecordHeader + ((std::size_t{data[3]} << 8) | data[4]));
}

}  // namespace

FarlinkTlsPeerTransport::FarlinkTlsPeerTransport(std::unique_ptr<FarlinkPeerLink> link,
                                                 std::shared_ptr<FarlinkTlsConfig> config,
                                                 const std::atomic<bool>* stopRequest)
    : link_(std::move(link)), config_(std::move(config)), stopRequest_(stopRequest) {
    mbedtls_ssl_init(&session_);
}

FarlinkTlsPeerTransport::~FarlinkTlsPeerTransport() { close(); }

int FarlinkTlsPeerTransport::localAddress(sockaddr_storage* address, socklen_t* length) {
    return farlinkLocalAddress(*link_, address, length);
}

// Each record in a packet of its own, whatever the library hands over in one call.
int FarlinkTlsPeerTransport::farlinkSslBioSend(void* self, const unsigned char* data, std::size_t length) {
    FarlinkPeerLink& link = *static_cast<FarlinkTlsPeerTransport*>(self)->link_;
    for (std::size_t position = 0; position < length;) {
        const std::size_t record = recordLength(data + position, length - position);
        // A failed packet ends the send with the network error; records written before it stay
        // sent.
        if (link.write(data + position, record) < 0) return MBEDTLS_ERR_NET_SEND_FAILED;
        position += record;
    }
    // The full length is reported, as every record went out.
    return static_cast<int>(length);
}

int FarlinkTlsPeerTransport::farlinkSslBioRecv(void* self, unsigned char* buffer, std::size_t length) {
    const ssize_t n = static_cast<FarlinkTlsPeerTransport*>(self)->link_->tryRead(buffer, length);
    // No packet yet becomes want-read, so the library call returns and the waiting happens outside
    // the lock.
    if (n == FarlinkPeerLink::kNothingYet) return MBEDTLS_ERR_SSL_WANT_READ;
    if (n < 0) return MBEDTLS_ERR_NET_RECV_FAILED;
    return static_cast<int>(n);
}

bool FarlinkTlsPeerTransport::stopRequested() const {
    // With a null stop flag the handshake obeys only its deadline.
    return stopRequest_ && stopRequest_->load(std::memory_order_acquire);
}

bool FarlinkTlsPeerTransport::waitForPeer(std::chrono::steady_clock::time_point deadline) {
    while (true) {
        if (stopRequested()) {
            // Interrupting the link makes the next library read fail and end the handshake;
            // returning true lets the handshake reach that read at once.
            link_->interrupt();
            return true;
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= 0ms) return false;
        // Waits at most 250 ms at a time so the stop flag is rechecked; the added millisecond
        // keeps a sub-millisecond remainder, which the cast truncates to zero, from becoming a
        // zero wait. With 40 ms left the slice is 41 ms; with 2 s left it is 250 ms.
        const auto slice = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(left) + 1ms, kStopPoll);
        if (link_->waitReadable(slice)) return true;
    }
}

int FarlinkTlsPeerTransport::handshake() {
    std::lock_guard<std::mutex> guard(lock_);
    // One deadline covers the whole handshake, however many packets it waits for.
    const auto deadline = std::chrono::steady_clock::now() + handshakeTimeout_;
    // Nobody else knows the session yet: waiting under the lock holds no one up.
    const int ok = runTlsServerHandshake(
        session_, config_->sslConfig(), this, farlinkSslBioSend, farlinkSslBioRecv,
        [&](int rc) { return rc != MBEDTLS_ERR_SSL_WANT_READ || waitForPeer(deadline); });
    // A non-zero result is success; only then is the peer certificate read from the session.
    if (ok != 0) {
        peer_ = tlsPeerCertificate(session_);
        // Published after peer_ is written, so peerCertificate's acquire load sees the finished
        // certificate.
        peerKnown_.store(true, std::memory_order_release);
    }
    return ok;
}

ssize_t FarlinkTlsPeerTransport::read(void* buffer, std::size_t length) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (true) {
        int rc;
        {
            std::lock_guard<std::mutex> guard(lock_);
            rc = mbedtls_ssl_read(&session_, bytes, length);
        }
        if (rc > 0) return rc;
        if (wantsIo(rc)) {
            // Waits one second at a time until a packet is readable, without holding the lock,
            // then tries the library again.
            while (!link_->waitReadable(1s)) {
            }
            continue;
        }
        if (endOfStream(rc)) return 0;
        // Any other library error reads as a protocol error.
        errno = EPROTO;
        return -1;
    }
}

// Waits for room on the link before the session is locked: a reader that
// the lock held up could not drain what arrives, and the link would stop
// taking the acknowledgements the writer waits for.
ssize_t FarlinkTlsPeerTransport::write(const void* data, std::size_t length, bool) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    int rc;
    do {
        if (!link_->waitForSendRoom()) {
            errno = EPIPE;
            return -1;
        }
        std::lock_guard<std::mutex> guard(lock_);
        // The library may take less than length; the count it returns goes back to the caller.
        rc = mbedtls_ssl_write(&session_, bytes, length);
    } while (wantsIo(rc));
    if (rc >= 0) return rc;
    errno = EPIPE;
    return -1;
}

void FarlinkTlsPeerTransport::close() {
    std::lock_guard<std::mutex> guard(lock_);
    // The destructor calls this too, under the same lock.
    mbedtls_ssl_free(&session_);
}

std::string FarlinkTlsPeerTransport::describe() const {
    std::lock_guard<std::mutex> guard(lock_);
    return describeTlsPeer(session_, "(Farlink SSL with no Client Certificate)", "(Farlink SSL with Client Certificate:");
}

void onFarlinkSslPeerReady(PunchedPath path, std::shared_ptr<FarlinkTlsConfig> config,
                           const std::atomic<bool>* stopRequest) {
    farlinkHandOver(std::move(path), [&](std::unique_ptr<FarlinkPeerLink> link) -> std::unique_ptr<Transport> {
        // config is copied into each transport, so every session shares ownership of the
        // configuration; farlinkHandOver calls this maker before it returns, while the captured
        // arguments still exist.
        return std::make_unique<FarlinkTlsPeerTransport>(std::move(link), config, stopRequest);
    });
}

}  // namespace tavlink
