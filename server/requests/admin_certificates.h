#pragma once
// RemoteAdminCertificates: the SHA-256 fingerprints of the client
// certificates allowed to administer, comma-separated, written as
// `openssl x509 -noout -fingerprint -sha256` prints them. Colons are
// optional, case is ignored, blanks around an item are ignored.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavlink {

using CertificateFingerprint = std::array<std::uint8_t, 32>;

struct FingerprintList {
    std::vector<CertificateFingerprint> fingerprints;
    // The first item that is not 64 hex digits, as written; the list is not used then.
    std::optional<std::string> badItem;
};

FingerprintList parseFingerprintList(std::string_view text);

// Upper-case hex pairs joined by colons, as openssl prints it.
std::string fingerprintText(const CertificateFingerprint& fingerprint);

}  // namespace tavlink
