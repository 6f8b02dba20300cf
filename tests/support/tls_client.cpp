/*
 * A blocking-style TLS client built on mbedTLS over a nonblocking socket. The two I/O callbacks
 * translate EAGAIN into mbedTLS's WANT_READ/WANT_WRITE codes, and wait() then polls the socket in
 * the right direction before the call is retried. connect() does TCP, session setup and the
 * handshake in that order. transferAll() holds the mutex only around each single library call, so
 * a reader and a writer thread take turns on the session while blocking in poll outside it.
 */
#include "tests/support/tls_client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tavlink::test {

// The DRBG must be seeded before it is registered as the config's RNG. Server verification is
// turned off. A client certificate and its unencrypted key are loaded only when certFile is
// non-empty.
int setUpTestClientSession(mbedtls_ssl_context& session, mbedtls_ssl_config& config, mbedtls_ctr_drbg_context& drbg,
                           mbedtls_entropy_context& entropy, mbedtls_x509_crt& cert, mbedtls_pk_context& key,
                           const std::string& certFile, const std::string& keyFile) {
    int rc = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0);
    if (rc == 0) {
        rc = mbedtls_ssl_config_defaults(&config, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                         MBEDTLS_SSL_PRESET_DEFAULT);
    }
    if (rc != 0) return rc;
    mbedtls_ssl_conf_authmode(&config, MBEDTLS_SSL_VERIFY_NONE);
    mbedtls_ssl_conf_rng(&config, mbedtls_ctr_drbg_random, &drbg);
    if (!certFile.empty()) {
        if ((rc = mbedtls_x509_crt_parse_file(&cert, certFile.c_str())) != 0) return rc;
        if ((rc = mbedtls_pk_parse_keyfile(&key, keyFile.c_str(), nullptr)) != 0) return rc;
        if ((rc = mbedtls_ssl_conf_own_cert(&config, &cert, &key)) != 0) return rc;
    }
    // Runs last because the session takes the finished config.
    return mbedtls_ssl_setup(&session, &config);
}

// Every context is initialised here, so the destructor's frees are valid even when connect() was
// never called or failed early.
TlsClient::TlsClient() {
    mbedtls_entropy_init(&entropy_);
    mbedtls_ctr_drbg_init(&drbg_);
    mbedtls_ssl_config_init(&config_);
    mbedtls_ssl_init(&session_);
    mbedtls_x509_crt_init(&cert_);
    mbedtls_pk_init(&key_);
}

TlsClient::~TlsClient() {
    // close() runs first so close_notify is sent while the session still exists.
    close();
    mbedtls_ssl_free(&session_);
    mbedtls_ssl_config_free(&config_);
    mbedtls_ctr_drbg_free(&drbg_);
    mbedtls_entropy_free(&entropy_);
    mbedtls_x509_crt_free(&cert_);
    mbedtls_pk_free(&key_);
}

int TlsClient::sendRaw(void* self, const unsigned char* data, std::size_t size) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. MSG_DONTWAIT makes a full buffer
    // return WANT_WRITE, so the caller polls instead of blocking under the lock.
    ssize_t n = ::send(static_cast<TlsClient*>(self)->fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    return errno == EAGAIN || errno == EINTR ? MBEDTLS_ERR_SSL_WANT_WRITE : MBEDTLS_ERR_NET_SEND_FAILED;
}

int TlsClient::receiveRaw(void* self, unsigned char* buffer, std::size_t size) {
    ssize_t n = ::recv(static_cast<TlsClient*>(self)->fd_, buffer, size, MSG_DONTWAIT);
    // A return of 0 (peer closed) passes through as 0.
    if (n >= 0) return static_cast<int>(n);
    return errno == EAGAIN || errno == EINTR ? MBEDTLS_ERR_SSL_WANT_READ : MBEDTLS_ERR_NET_RECV_FAILED;
}

// Outside the lock: the other direction goes on meanwhile.
bool TlsClient::wait(int result) {
    // Any result other than WANT_READ or WANT_WRITE is a failure, and so is a poll that times out
    // after 30 s or fails.
    if (result != MBEDTLS_ERR_SSL_WANT_READ && result != MBEDTLS_ERR_SSL_WANT_WRITE) return false;
    pollfd entry{fd_, static_cast<short>(result == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN : POLLOUT), 0};
    return ::poll(&entry, 1, 30000) > 0;
}

bool TlsClient::connect(std::uint16_t port, const std::string& host, const std::string& certFile,
                        const std::string& keyFile) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    // Only the first resolved address is tried.
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &results) != 0) return false;
    fd_ = ::socket(results->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool connected = fd_ >= 0 && ::connect(fd_, results->ai_addr, results->ai_addrlen) == 0;
    freeaddrinfo(results);
    if (!connected) return false;
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));

    if ((error_ = setUpTestClientSession(session_, config_, drbg_, entropy_, cert_, key_, certFile, keyFile)) != 0) {
        return false;
    }
    // this is the context both callbacks cast back to reach fd_.
    mbedtls_ssl_set_bio(&session_, this, sendRaw, receiveRaw, nullptr);
    int rc;
    // The handshake is retried after each successful poll until it returns 0 or hits a real error.
    while ((rc = mbedtls_ssl_handshake(&session_)) != 0) {
        if (!wait(rc)) {
            error_ = rc;
            return false;
        }
    }
    return true;
}

bool TlsClient::writeAll(const void* data, std::size_t size) {
    // The const_cast is only passed to mbedtls_ssl_write, which reads the bytes.
    return transferAll(const_cast<unsigned char*>(static_cast<const unsigned char*>(data)), size, true);
}

bool TlsClient::readAll(void* buffer, std::size_t size) {
    return transferAll(static_cast<unsigned char*>(buffer), size, false);
}

bool TlsClient::transferAll(unsigned char* bytes, std::size_t size, bool writing) {
    while (size > 0) {
        int rc;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Only this call is locked. The poll in wait() happens outside the lock so the other
            // direction can make progress meanwhile.
            rc = writing ? mbedtls_ssl_write(&session_, bytes, size) : mbedtls_ssl_read(&session_, bytes, size);
        }
        // Partial transfers advance the pointer and loop. A read returning 0 at end of stream is
        // not a WANT code, so wait() fails and error_ becomes 0.
        if (rc > 0) {
            bytes += rc;
            size -= static_cast<std::size_t>(rc);
        } else if (!wait(rc)) {
            error_ = rc;
            return false;
        }
    }
    return true;
}

void TlsClient::close() {
    // Returns at once once the descriptor is closed, so a second call and the destructor's call do
    // nothing.
    if (fd_ < 0) return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Locked because another thread may be inside a read or write on the same session.
        mbedtls_ssl_close_notify(&session_);
    }
    ::close(fd_);
    fd_ = -1;
}

}  // namespace tavlink::test
