#pragma once
// Certificates for TLS tests, made with the openssl command line in a temp
// dir: a CA, the server's chain and key in one file, client certificates
// (two signed by the CA, one by an authority nobody trusts, one the CA
// revoked) and the CA's revocation list. EC keys, so making them is quick.
#include <string>

#include "tests/support/temp_dir.h"

namespace tavlink::test {

class TestCertificates {
public:
    TestCertificates();
    bool ok() const { return ok_; }

    std::string serverPem() const { return dir_.file("server.pem"); }  // chain and key
    std::string encryptedServerPem() const { return dir_.file("server-encrypted.pem"); }
    std::string caCert() const { return dir_.file("ca.crt"); }
    std::string crl() const { return dir_.file("ca.crl"); }
    // name: "client", "admin", "untrusted" or "revoked"; CN is "tavlink-<name>".
    std::string cert(const std::string& name) const { return dir_.file(name + ".crt"); }
    std::string key(const std::string& name) const { return dir_.file(name + ".key"); }
    // Its SHA-256 fingerprint as `openssl x509 -noout -fingerprint -sha256` prints it, after the "=".
    std::string fingerprint(const std::string& name) const;

private:
    TempDir dir_;
    bool ok_ = false;
};

}  // namespace tavlink::test
