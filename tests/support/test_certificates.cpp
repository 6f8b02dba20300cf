/*
 * Builds a throwaway certificate authority, client and server certificates, a revocation list and
 * fingerprint files by writing a shell script into the object's temp dir and running it with sh.
 * ok_ records whether that script exited 0. fingerprint() reads back the files the script wrote.
 */
#include "tests/support/test_certificates.h"

#include <cstdlib>

namespace tavlink::test {

TestCertificates::TestCertificates() {
    // set -e ends the script at the first failing command, so ok_ turns false. The ca.cnf database
    // and crlnumber files exist only so `openssl ca` can revoke revoked.crt and then issue ca.crl,
    // which therefore lists it. The order of these steps matters.
    const std::string script = R"(set -e
cd ")" + dir_.path() + R"("
export OPENSSL_CONF=/dev/null
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1" 2>/dev/null; }
key ca.key
openssl req -x509 -new -key ca.key -subj /CN=tavlink-test-ca -days 30 -out ca.crt
key other-ca.key
openssl req -x509 -new -key other-ca.key -subj /CN=tavlink-other-ca -days 30 -out other-ca.crt
sign() {  # name ca
  key "$1.key"
  openssl req -new -key "$1.key" -subj "/CN=tavlink-$1" -out "$1.csr"
  openssl x509 -req -in "$1.csr" -CA "$2.crt" -CAkey "$2.key" -CAcreateserial -days 30 -out "$1.crt" 2>/dev/null
}
sign server ca
sign client ca
sign admin ca
sign revoked ca
sign untrusted other-ca
cat server.crt server.key > server.pem
openssl pkey -in server.key -aes256 -passout pass:secret -out server-encrypted.key
cat server.crt server-encrypted.key > server-encrypted.pem
touch index.txt
echo 01 > crlnumber
cat > ca.cnf <<END
[ca]
default_ca = own
[own]
database = index.txt
crlnumber = crlnumber
certificate = ca.crt
private_key = ca.key
default_md = sha256
default_crl_days = 30
END
openssl ca -config ca.cnf -revoke revoked.crt 2>/dev/null
openssl ca -config ca.cnf -gencrl -out ca.crl 2>/dev/null
for name in client admin revoked untrusted; do
  openssl x509 -noout -fingerprint -sha256 -in "$name.crt" | sed 's/^[^=]*=//' > "$name.fingerprint"
done
)";
    writeFile(dir_.file("make.sh"), script);
    // Output is sent to /dev/null and only the exit status is kept. A missing openssl binary or
    // any failed step leaves ok_ false.
    ok_ = std::system(("sh " + dir_.file("make.sh") + " >/dev/null").c_str()) == 0;
}

}  // namespace tavlink::test

namespace tavlink::test {

std::string TestCertificates::fingerprint(const std::string& name) const {
    // The file holds one line ending in a newline from sed. The loop below strips any trailing CR
    // or LF, so "AB:CD\n" is returned as "AB:CD".
    std::string text = readFile(dir_.file(name + ".fingerprint"));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace tavlink::test
