/*
 * Runs an mbedtls client session over an EnetTestPeer, with ENet packets as the transport through
 * the sendRecord and receiveBytes callbacks. handshake configures the session and completes the
 * TLS handshake on the calling thread. writeAll, readAll and writeInOnePacket then move
 * application data. The Records setting and the bundling flag decide how TLS records map onto
 * packets, and packetsSent_ counts the packets. bridge hands the session to a pump thread that
 * relays between it and a Unix stream socket. The destructor stops and joins that thread before
 * freeing the mbedtls contexts.
 */
#include "tests/support/enet_tls_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "tests/support/tls_client.h"

namespace tavlink::test {

using namespace std::chrono_literals;

EnetTlsClient::EnetTlsClient(EnetTestPeer& peer, Records records, std::chrono::milliseconds wait)
    : peer_(peer), records_(records), wait_(wait) {
    // Every context is initialised here, so the destructor can free all of them whether or not
    // handshake ran.
    mbedtls_entropy_init(&entropy_);
    mbedtls_ctr_drbg_init(&drbg_);
    mbedtls_ssl_config_init(&config_);
    mbedtls_ssl_init(&session_);
    mbedtls_x509_crt_init(&cert_);
    mbedtls_pk_init(&key_);
}

EnetTlsClient::~EnetTlsClient() {
    stop_.store(true);
    if (pumpThread_.joinable()) pumpThread_.join();
    mbedtls_ssl_free(&session_);
    mbedtls_ssl_config_free(&config_);
    mbedtls_ctr_drbg_free(&drbg_);
    mbedtls_entropy_free(&entropy_);
    mbedtls_x509_crt_free(&cert_);
    mbedtls_pk_free(&key_);
}

int EnetTlsClient::sendRecord(void* self, const unsigned char* data, std::size_t size) {
    auto* client = static_cast<EnetTlsClient*>(self);
    if (client->bundling_) {
        client->bundle_.insert(client->bundle_.end(), data, data + size);
        return static_cast<int>(size);
    }
    // With HeaderApart, the 5-byte TLS record header goes in one packet and the rest in a second:
    // a 37-byte record becomes packets of 5 and 32 bytes. A record of 5 bytes or fewer is sent
    // whole. While bundling, bytes are only collected and no packet is counted.
    const std::size_t first = client->records_ == Records::HeaderApart && size > 5 ? 5 : size;
    if (!client->peer_.send(std::vector<std::uint8_t>(data, data + first))) return MBEDTLS_ERR_NET_SEND_FAILED;
    ++client->packetsSent_;
    if (first < size) {
        if (!client->peer_.send(std::vector<std::uint8_t>(data + first, data + size))) return MBEDTLS_ERR_NET_SEND_FAILED;
        ++client->packetsSent_;
    }
    return static_cast<int>(size);
}

// The client reads packets as a stream; it is the server whose reader keeps to packets.
int EnetTlsClient::receiveBytes(void* self, unsigned char* buffer, std::size_t size) {
    auto* client = static_cast<EnetTlsClient*>(self);
    // A new packet is fetched only when the last one is used up, so one packet can serve several
    // reads. Before bridge, waiting_ is true: the read waits up to wait_, and a missing packet
    // returns 0, which mbedtls takes as the end of the connection. After bridge it waits 1 ms and
    // asks to be called again, which keeps the pump loop turning.
    if (client->offset_ == client->pending_.size()) {
        auto packet = client->peer_.receive(client->waiting_ ? client->wait_ : 1ms);
        if (!packet) return client->waiting_ ? 0 : MBEDTLS_ERR_SSL_WANT_READ;
        client->pending_ = std::move(*packet);
        client->offset_ = 0;
    }
    const std::size_t n = std::min(size, client->pending_.size() - client->offset_);
    std::memcpy(buffer, client->pending_.data() + client->offset_, n);
    client->offset_ += n;
    return static_cast<int>(n);
}

bool EnetTlsClient::handshake(const std::string& certFile, const std::string& keyFile) {
    // A setup failure's code is kept in error_ for the test to inspect.
    if ((error_ = setUpTestClientSession(session_, config_, drbg_, entropy_, cert_, key_, certFile, keyFile)) != 0) {
        return false;
    }
    // Major version 3, minor version 2 sets TLS 1.1 as the highest version offered.
    if (tls11_) mbedtls_ssl_conf_max_version(&config_, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_2);
    // No timed receive callback is given, so reads use receiveBytes alone.
    mbedtls_ssl_set_bio(&session_, this, sendRecord, receiveBytes, nullptr);
    error_ = mbedtls_ssl_handshake(&session_);
    return error_ == 0;
}

bool EnetTlsClient::writeAll(const void* data, std::size_t size) {
    return transferAll(const_cast<unsigned char*>(static_cast<const unsigned char*>(data)), size, true);
}

bool EnetTlsClient::writeInOnePacket(const void* data, std::size_t size) {
    // Every record the write produces lands in bundle_, which is then sent as a single packet and
    // counted once. bundle_ is cleared whether or not the send worked.
    bundling_ = true;
    bool written = writeAll(data, size);
    bundling_ = false;
    written = written && peer_.send(bundle_);
    bundle_.clear();
    if (written) ++packetsSent_;
    return written;
}

bool EnetTlsClient::readAll(void* buffer, std::size_t size) {
    return transferAll(static_cast<unsigned char*>(buffer), size, false);
}

// Loops until size bytes are moved, retrying at once on WANT_READ or WANT_WRITE. Any other result
// of zero or below is stored in error_ and fails the call.
bool EnetTlsClient::transferAll(unsigned char* bytes, std::size_t size, bool writing) {
    while (size > 0) {
        int rc = writing ? mbedtls_ssl_write(&session_, bytes, size) : mbedtls_ssl_read(&session_, bytes, size);
        if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
        if (rc <= 0) {
            error_ = rc;
            return false;
        }
        bytes += rc;
        size -= static_cast<std::size_t>(rc);
    }
    return true;
}

int EnetTlsClient::bridge() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    bridge_ = UniqueFd(pair[1]);
    // waiting_ is cleared before the thread starts, so every later read is short and does not end
    // the session when no packet comes.
    waiting_ = false;
    pumpThread_ = std::thread([this] { pump(); });
    return pair[0];
}

void EnetTlsClient::pump() {
    std::vector<unsigned char> buffer(65536);
    while (!stop_.load()) {
        int rc;
        // Forwards every decrypted chunk that is available; a short or failed send to the stream
        // ends the pump.
        while ((rc = mbedtls_ssl_read(&session_, buffer.data(), buffer.size())) > 0) {
            if (::send(bridge_.get(), buffer.data(), static_cast<std::size_t>(rc), MSG_NOSIGNAL) != rc) return;
        }
        // Any result other than WANT_READ, whether an error or a closed session, shuts the stream
        // down so its reader sees the end.
        if (rc != MBEDTLS_ERR_SSL_WANT_READ) {
            ::shutdown(bridge_.get(), SHUT_RDWR);
            return;
        }
        pollfd entry{bridge_.get(), POLLIN, 0};
        // The stream is checked without waiting; the loop's pace comes from the 1 ms receive wait
        // inside mbedtls_ssl_read.
        if (::poll(&entry, 1, 0) <= 0) continue;
        ssize_t n = ::recv(bridge_.get(), buffer.data(), buffer.size(), 0);
        // Bytes from the stream are encrypted and sent through writeAll; end of stream or a failed
        // write ends the pump.
        if (n <= 0 || !writeAll(buffer.data(), static_cast<std::size_t>(n))) return;
    }
}

}  // namespace tavlink::test
