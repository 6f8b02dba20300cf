#pragma once
// The server's side of the TLS handshake, on whatever link carries it.
#include <mbedtls/ssl.h>

#include <functional>

namespace tavlink {

// Sets the session up on the configuration, client certificates required
// only when SSLUseClientCerts is exactly "1" and optional otherwise, and runs
// the handshake over the given I/O callbacks. When the library wants to read
// or write, waitForPeer(that result) is called: false gives up (taken as a
// time-out). Failures are logged. 1 when the handshake completed, else 0.
int runTlsServerHandshake(mbedtls_ssl_context& session, const mbedtls_ssl_config* config, void* bio,
                          mbedtls_ssl_send_t* send, mbedtls_ssl_recv_t* receive,
                          const std::function<bool(int)>& waitForPeer);

}  // namespace tavlink
