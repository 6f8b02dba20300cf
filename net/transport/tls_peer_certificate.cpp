/*
 * Turns the peer certificate of a TLS session into a one-line log description, the facts the
 * server keeps, and a warning when it did not verify. Each function returns early when the peer
 * presented no certificate.
 */
#include "net/transport/tls_peer_certificate.h"

#include <mbedtls/sha256.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "runtime/logger.h"

namespace tavlink {
namespace {

void blanksForLineBreaks(std::string& text) {
    std::replace_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\t'; }, ' ');
}

constexpr std::size_t kDescribeLimit = 1023;  // the caller's 1024-byte line with its NUL

}  // namespace

std::string describeTlsPeer(const mbedtls_ssl_context& session, const char* noCertificate,
                            const char* withCertificate) {
    const mbedtls_x509_crt* peer = mbedtls_ssl_get_peer_cert(&session);
    if (!peer) return noCertificate;
    std::string text = withCertificate;
    std::vector<char> info(16384, '\0');
    mbedtls_x509_crt_info(info.data(), info.size() - 1, "", peer);
    std::string description(info.data());
    blanksForLineBreaks(description);
    // The description gets whatever the 1023 characters leave after the prefix and ")". For a
    // 20-character prefix that is 1023 − 21 = 1002, giving 1023 characters in all. A prefix of
    // 1022 characters or more leaves no room.
    description.resize(std::min(description.size(), kDescribeLimit - std::min(text.size() + 1, kDescribeLimit)));
    return text + description + ")";
}

PeerCertificate tlsPeerCertificate(const mbedtls_ssl_context& session) {
    PeerCertificate facts;
    const mbedtls_x509_crt* peer = mbedtls_ssl_get_peer_cert(&session);
    if (!peer) return facts;
    facts.presented = true;
    // verified needs a zero verification result; any flag set means the certificate was presented
    // but did not verify.
    facts.verified = mbedtls_ssl_get_verify_result(&session) == 0;
    // Only a certificate that was fingerprinted can be told from another.
    if (mbedtls_sha256_ret(peer->raw.p, peer->raw.len, facts.fingerprint.data(), 0) != 0) facts.verified = false;
    return facts;
}

void logUnverifiedPeerCertificate(const mbedtls_ssl_context& session) {
    if (!mbedtls_ssl_get_peer_cert(&session)) return;
    const std::uint32_t flags = mbedtls_ssl_get_verify_result(&session);
    if (flags == 0) return;
    char text[1024] = {};
    mbedtls_x509_crt_verify_info(text, sizeof(text), "", flags);
    std::string reasons(text);
    while (!reasons.empty() && reasons.back() == '\n') reasons.pop_back();
    blanksForLineBreaks(reasons);
    logWarning("SSL client certificate did not verify (flags 0x%08x: %s); the client is not authenticated",
               static_cast<unsigned>(flags), reasons.c_str());
}

}  // namespace tavlink
