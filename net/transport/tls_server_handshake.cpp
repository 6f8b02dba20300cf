/*
 * Runs the server side of one TLS handshake. It sets the session up on the shared configuration
 * and decides per session whether a client certificate is demanded. It then binds the caller's
 * send and receive callbacks and drives the handshake until it completes, fails, or the caller's
 * wait gives up.
 */
#include "net/transport/tls_server_handshake.h"

#include "net/transport/tls_peer_certificate.h"
#include "net/transport/tls_server_config.h"
#include "runtime/config_store.h"
#include "runtime/logger.h"

namespace tavlink {

int runTlsServerHandshake(mbedtls_ssl_context& session, const mbedtls_ssl_config* config, void* bio,
                          mbedtls_ssl_send_t* send, mbedtls_ssl_recv_t* receive,
                          const std::function<bool(int)>& waitForPeer) {
    const bool required = getConfigString("SSLUseClientCerts", "0") == "1";
    int rc = mbedtls_ssl_setup(&session, config);
    if (rc != 0) {
        logError("Error 0x%04x calling ssl_setup, %s", tlsCodeMagnitude(rc), tlsErrorText(rc).c_str());
        return 0;
    }
    // Per session, so the shared configuration is never written after it was built.
    mbedtls_ssl_set_hs_authmode(&session, required ? MBEDTLS_SSL_VERIFY_REQUIRED : MBEDTLS_SSL_VERIFY_OPTIONAL);
    mbedtls_ssl_set_bio(&session, bio, send, receive, nullptr);
    // The library returns WANT_READ or WANT_WRITE whenever the callbacks could not move bytes yet;
    // each such result goes to waitForPeer, and the handshake step is retried after it.
    while ((rc = mbedtls_ssl_handshake(&session)) == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
        if (!waitForPeer(rc)) {
            // Replacing the last want-I/O result makes the log below report a time-out.
            rc = MBEDTLS_ERR_SSL_TIMEOUT;
            break;
        }
    }
    if (rc != 0) {
        logError("Error -0x%04x during SSL handshake, %s", tlsCodeMagnitude(rc), tlsErrorText(rc).c_str());
        return 0;
    }
    // In required mode a bad certificate already fails the handshake, so only optional mode can
    // complete with an unverified or absent one.
    if (!required) logUnverifiedPeerCertificate(session);
    return 1;
}

}  // namespace tavlink
