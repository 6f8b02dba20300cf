#pragma once
// What every TLS link of the server tells about the certificate its peer
// presented: the one-line description and the warning for one that did not
// verify while certificates are optional.
#include <mbedtls/ssl.h>

#include <string>

#include "net/transport/transport.h"

namespace tavlink {

// noCertificate when the peer showed none; otherwise withCertificate, the
// certificate's description on one line and ")", within a 1024-byte line.
std::string describeTlsPeer(const mbedtls_ssl_context& session, const char* noCertificate,
                            const char* withCertificate);

// For a completed handshake: whether the peer presented a certificate, whether
// it verified against the trusted authorities and revocation list (in optional
// mode the handshake also completes with one that did not), and its fingerprint.
PeerCertificate tlsPeerCertificate(const mbedtls_ssl_context& session);

// Optional mode lets a certificate that fails verification through; the
// administrator sees why it did not authenticate.
void logUnverifiedPeerCertificate(const mbedtls_ssl_context& session);

}  // namespace tavlink
