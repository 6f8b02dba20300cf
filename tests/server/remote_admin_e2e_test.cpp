// Remote administration against the real daemon over loopback: served only
// on TLS links whose client certificate verified and is listed in
// RemoteAdminCertificates, refused on every other.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/wire/admin_cipher.h"
#include "resources/admin_document.h"
#include "tests/support/openssl_client.h"
#include "tests/support/protocol_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"
#include "tests/support/test_server.h"

namespace tavlink::test {
namespace {

using namespace std::chrono_literals;

// Built once, on the first call from any test in this file, and shared by every test after it, so
// each server and link here uses the same CA, revocation list and client certificates.
const TestCertificates& certificates() {
    static TestCertificates made;
    return made;
}

// A TLS server that trusts the test CA (and its revocation list), with
// remote administration on under the password for the listed certificates
// (by default the "admin" one).
Settings adminSettings(const std::string& password, Settings more = {}, std::string listed = "") {
    // An empty `listed` stands for the default, so passing "" and passing nothing give the same
    // list: the "admin" fingerprint alone.
    if (listed.empty()) listed = certificates().fingerprint("admin");
    Settings settings{{"SSLCert", certificates().serverPem()},
                      {"SSLCAFile", certificates().caCert()},
                      {"SSLCRLFile", certificates().crl()},
                      {"RemoteAdmin", "1"},
                      {"RemoteAdminPassword", password},
                      {"RemoteAdminCertificates", listed}};
    // Entries in `more` come after the base ones, so a test's extra settings follow the password
    // and the list in the server's settings.
    settings.insert(settings.end(), more.begin(), more.end());
    return settings;
}

// The protocol over `openssl s_client`, presenting the named client
// certificate ("" presents none).
class TlsLink {
public:
    // With no certificate name the link still uses `-tls1_2`, so a link with a certificate and one
    // without differ only in the certificate.
    TlsLink(std::uint16_t port, const std::string& certificate)
        : openssl_(port, certificate.empty() ? std::vector<std::string>{"-tls1_2"}
                                             : std::vector<std::string>{"-tls1_2", "-cert", certificates().cert(certificate),
                                                                        "-key", certificates().key(certificate)}) {
        // `openssl_` is declared before `client_`, so both are built before this body runs; from
        // here on, the protocol client owns the file descriptor that `openssl s_client` handed
        // over.
        client().adopt(openssl_.takeFd());
    }
    ProtocolClient& client() { return client_; }

private:
    OpensslClient openssl_;
    ProtocolClient client_;
};

// A link whose peer proved itself with a listed certificate: the one kind that may administer.
std::unique_ptr<TlsLink> adminLink(const TestServer& server) {
    return std::make_unique<TlsLink>(server.port(), "admin");
}

constexpr std::uint8_t kGetDocument = 54, kDocument = 55, kExec = 56, kExecOutput = 57, kSetPassword = 69;
constexpr std::uint8_t kEcho = 2, kEchoReply = 17;

// Builds a password of `size` letters from A to Z, starting again at A: size 28 gives "ABC...ZAB".
// It can be made any length, such as the 57 bytes that go one past the 56-byte limit.
std::string passwordOf(std::size_t size) {
    std::string text;
    for (std::size_t i = 0; i < size; ++i) text += static_cast<char>('A' + i % 26);
    return text;
}

// Enciphers or deciphers in place on its own copy of `data`, keyed by `password`. A failed call is
// recorded as a test failure, but the bytes are still returned, so the caller goes on and fails on
// content instead.
std::vector<std::uint8_t> crypt(const std::string& password, std::vector<std::uint8_t> data, bool encrypt) {
    AdminKey key(password);
    bool ok = encrypt ? adminEncrypt(key.data(), key.size(), data.data(), data.data(), data.size())
                      : adminDecrypt(key.data(), key.size(), data.data(), data.data(), data.size());
    EXPECT_TRUE(ok);
    return data;
}

// Appends `v` little-endian: 0x01020304 adds the bytes 04 03 02 01.
void putU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The top byte is cast to 32 bits before the shift because the promoted int would overflow for a
// byte of 0x80 or more; the lower three shifts fit in an int.
std::uint32_t u32At(const std::vector<std::uint8_t>& data, std::size_t at) {
    return data[at] | data[at + 1] << 8 | data[at + 2] << 16 | static_cast<std::uint32_t>(data[at + 3]) << 24;
}

// Plain layout: three little-endian 32-bit lengths (command, a, b), then the three byte runs, all
// enciphered as one under the password. For "ls", "" and "x" the plain text is 12 + 2 + 0 + 1 = 15
// bytes.
ClientMessage execRequest(const std::string& password, const std::string& command, const std::string& a,
                          const std::string& b) {
    std::vector<std::uint8_t> plain;
    putU32(plain, static_cast<std::uint32_t>(command.size()));
    putU32(plain, static_cast<std::uint32_t>(a.size()));
    putU32(plain, static_cast<std::uint32_t>(b.size()));
    for (const std::string* part : {&command, &a, &b}) plain.insert(plain.end(), part->begin(), part->end());
    return ClientMessage::of(kExec, crypt(password, plain, true));
}

ClientMessage passwordRequest(const std::string& oldPassword, const std::string& newPassword) {
    return ClientMessage::of(kSetPassword,
                             crypt(oldPassword, std::vector<std::uint8_t>(newPassword.begin(), newPassword.end()), true));
}

struct ExecOutput {
    std::string output, a, b;
};

// Deciphers a reply shaped like a request: three lengths (output, a, b), then the three byte runs.
// Returns nullopt when the lengths do not describe the payload exactly.
std::optional<ExecOutput> openExecOutput(const std::string& password, const ClientMessage& reply) {
    std::vector<std::uint8_t> plain = crypt(password, reply.payload, false);
    if (plain.size() < 12) return std::nullopt;
    // The lengths are widened to 64 bits, so three lengths near 0xffffffff cannot wrap their sum
    // to something that passes the size check.
    std::uint64_t o = u32At(plain, 0), a = u32At(plain, 4), b = u32At(plain, 8);
    // The sum must match exactly. A single extra or missing byte, or trailing bytes, makes the
    // reply unreadable instead of partly read.
    if (12 + o + a + b != plain.size()) return std::nullopt;
    auto text = [&](std::uint64_t from, std::uint64_t size) {
        return std::string(plain.begin() + static_cast<long>(from), plain.begin() + static_cast<long>(from + size));
    };
    return ExecOutput{text(12, o), text(12 + o, a), text(12 + o + a, b)};
}

std::string openDocument(const std::string& password, const ClientMessage& reply) {
    std::vector<std::uint8_t> plain = crypt(password, reply.payload, false);
    return std::string(plain.begin(), plain.end());
}

// Sends an echo and collects every type that arrives before its reply:
// requests on one connection are handled in order, so what came before the
// echo's reply is all those requests answered.
std::vector<std::uint8_t> typesBeforeEcho(ProtocolClient& client) {
    std::vector<std::uint8_t> types;
    EXPECT_TRUE(client.send(ClientMessage::of(kEcho)));
    while (auto message = client.receive()) {
        if (message->type == kEchoReply) return types;
        // Type 12 messages are not listed, so their arrival never makes the result non-empty; any
        // other type counts as an answer.
        if (message->type != 12) types.push_back(message->type);
    }
    ADD_FAILURE() << "no echo reply";
    return types;
}

std::uint8_t adminByte(ProtocolClient& client) {
    auto info = client.hello();
    // A missing or wrongly sized server info fails here, and the 0xff that is returned then also
    // fails any check for 0 or 1.
    EXPECT_TRUE(info && info->payload.size() == 724u);
    return info && info->payload.size() == 724u ? info->payload[187] : 0xff;
}

// Prepending a newline lets the first line of `config` match as well; the trailing newline stops
// "RemoteAdminPassword=" from matching a longer value such as "RemoteAdminPassword=pw".
bool hasLine(const std::string& config, const std::string& line) {
    return ("\n" + config).find("\n" + line + "\n") != std::string::npos;
}

TEST(RemoteAdminE2e, OffOrUnusablePasswordAnswersNothing) {
    struct Case {
        const char* remoteAdmin;  // nullptr: not set
        std::string password;     // empty: not set
        const char* startupLine;  // nullptr: none expected
    };
    // Covers: not set, set to 0, no password, a 57-byte password, and one holding a tab. Every
    // case gets the same requests and must answer none of them.
    const Case cases[] = {
        {nullptr, "secret", nullptr},
        {"0", "secret", nullptr},
        {"1", "", "Remote admin is off: RemoteAdminPassword is not set"},
        {"1", passwordOf(57), "Remote admin is off: RemoteAdminPassword is longer than 56 bytes"},
        {"1", "tab\there", "Remote admin is off: RemoteAdminPassword holds control characters"},
    };
    for (const Case& c : cases) {
        // Each case is named by its RemoteAdmin value and password length, such as "1 / 57",
        // because the password itself may hold a tab.
        SCOPED_TRACE(std::string(c.remoteAdmin ? c.remoteAdmin : "unset") + " / " + std::to_string(c.password.size()));
        TempDir out;
        // Even a listed peer that proved itself gets nothing while it is off.
        Settings settings{{"SSLCert", certificates().serverPem()},
                          {"SSLCAFile", certificates().caCert()},
                          {"RemoteAdminCertificates", certificates().fingerprint("admin")}};
        // Settings left out of a case are not written at all, so "not set" is tested as well as
        // "set to 0" or "set empty".
        if (c.remoteAdmin) settings.push_back({"RemoteAdmin", c.remoteAdmin});
        if (!c.password.empty()) settings.push_back({"RemoteAdminPassword", c.password});
        TestServer server(settings);
        ASSERT_TRUE(server.started()) << server.log();
        if (c.startupLine) {
            EXPECT_NE(server.log().find(c.startupLine), std::string::npos) << server.log();
        }
        EXPECT_EQ(server.log().find("Remote admin is on"), std::string::npos);
        EXPECT_EQ(server.log().find("No connection can use remote admin"), std::string::npos);

        auto link = adminLink(server);
        ProtocolClient& client = link->client();
        EXPECT_EQ(adminByte(client), 0);
        // The password the client would key with, where one is configured.
        std::string key = c.password.empty() ? "whatever" : c.password.substr(0, kAdminPasswordMax);
        // The three requests are keyed with the configured password (cut to kAdminPasswordMax
        // bytes for the 57-byte case), so they are refused for being off and not for being keyed
        // wrongly.
        ASSERT_TRUE(client.send(ClientMessage::of(kGetDocument)));
        ASSERT_TRUE(client.send(execRequest(key, "touch " + out.file("ran"), "", "")));
        ASSERT_TRUE(client.send(passwordRequest(key, "changed")));
        EXPECT_TRUE(typesBeforeEcho(client).empty());
        EXPECT_TRUE(server.waitForLog("Remote admin is off but request for admin script received!")) << server.log();
        EXPECT_TRUE(server.waitForLog("Refusing remote exec from connection 1: remote admin is off"));
        EXPECT_TRUE(server.waitForLog("Refusing a new remote admin password from connection 1"));
        // The certificate checks never run while remote admin is off, so none of the refusals
        // about a client's certificate shows up in the log.
        EXPECT_EQ(server.countInLog("Remote admin refused"), 0u);
        server.stop();
        // The server is stopped before both checks, so config.ini as written at exit must hold no
        // "changed" and no command may have run.
        EXPECT_FALSE(fileExists(out.file("ran")));
        std::string config = readFile(server.dir().file("config.ini"));
        EXPECT_EQ(config.find("changed"), std::string::npos) << config;
    }
}

class RemoteAdminOn : public ::testing::Test {
protected:
    // Every test on this fixture starts from a link that the server already reports as
    // administering (byte 1); if that fails, the test body does not run.
    void SetUp() override {
        ASSERT_TRUE(certificates().ok());
        ASSERT_TRUE(server_.started()) << server_.log();
        EXPECT_EQ(server_.log().find("No connection can use remote admin"), std::string::npos) << server_.log();
        link_ = adminLink(server_);
        ASSERT_EQ(adminByte(client()), 1) << server_.log();
    }

    std::optional<ExecOutput> exec(const std::string& command, const std::string& a, const std::string& b) {
        ClientMessage request = execRequest(password_, command, a, b);
        // Uncommon context and device address values, so the checks on the reply show that both
        // are copied from the request and not filled with defaults.
        request.context = {7, 6, 5, 4, 3};
        request.deviceAddress = 99;
        if (!client().send(request)) return std::nullopt;
        // Thirty seconds is room for the slower cases: outputs up to 300000 bytes and a command
        // stopped at the fixture's 2-second limit.
        auto reply = client().receiveType(kExecOutput, std::chrono::seconds(30));
        if (!reply) return std::nullopt;
        EXPECT_EQ(reply->context, request.context);
        EXPECT_EQ(reply->deviceAddress, 99u);
        return openExecOutput(password_, *reply);
    }

    std::optional<std::string> document(const std::string& password) {
        if (!client().send(ClientMessage::of(kGetDocument))) return std::nullopt;
        auto reply = client().receiveType(kDocument);
        if (!reply) return std::nullopt;
        return openDocument(password, *reply);
    }

    // The longest password the cipher takes, with a blank and a "$" in it.
    std::string password_ = "A b$" + passwordOf(52);
    // Built from `password_`, so it has to stay declared after it: members start in declaration
    // order, and a different order would hand the server an empty password. RemoteExecTimeout 2
    // sets the limit the time-limit test waits for.
    TestServer server_{adminSettings(password_, {{"RemoteExecTimeout", "2"}})};
    std::unique_ptr<TlsLink> link_;
    ProtocolClient& client() { return link_->client(); }
};

TEST_F(RemoteAdminOn, DocumentIsTheBuiltInResource) {
    EXPECT_NE(server_.log().find("Remote admin is on"), std::string::npos);
    auto text = document(password_);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, builtInAdminDocument());
    EXPECT_EQ(text->rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n", 0), 0u);
    EXPECT_NE(text->find("version=\"2.3.0.1\""), std::string::npos);
    EXPECT_NE(text->find("<object class=\"script\" name=\"script\"><![CDATA["), std::string::npos);
    // The document begins with "<?xml", so the first line feed is never at 0 and `at - 1` is
    // always inside the text.
    for (std::size_t at = text->find('\n'); at != std::string::npos; at = text->find('\n', at + 1)) {
        ASSERT_EQ((*text)[at - 1], '\r') << "bare line feed at " << at;
    }
    EXPECT_TRUE(server_.waitForLog("Remote Admin script sent to client at 127.0.0.1")) << server_.log();
}

TEST_F(RemoteAdminOn, CommandOutputComesBackWithTheBlobs) {
    struct Case {
        std::string command, a, b, output;
    };
    const Case cases[] = {
        {"printf 'hello %s' \"$(id -u)\"", "OnDone", std::string("tag\0 7", 6), "hello " + std::to_string(getuid())},
        // Exactly one read's worth.
        {"head -c 1024 /dev/zero | tr '\\0' x", "", "", std::string(1024, 'x')},
        {"head -c 300000 /dev/zero | tr '\\0' y", "cb", "", std::string(300000, 'y')},
        // Standard input is not the daemon's.
        {"cat; echo done", "", "t", "done\n"},
        {"exit 3", "a", "b", ""},
    };
    // Each case checks that a and b come back byte for byte, including the 6-byte "tag\0 7" with
    // its NUL, which was built with an explicit length so it is not cut at the NUL, and the empty
    // output of "exit 3".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        auto result = exec(c.command, c.a, c.b);
        ASSERT_TRUE(result) << server_.log();
        EXPECT_EQ(result->output, c.output);
        EXPECT_EQ(result->a, c.a);
        EXPECT_EQ(result->b, c.b);
    }
}

// Before, each reply could be as large as a frame and four commands may run,
// but a connection's queued replies might hold only 64 MiB: the second large
// answer closed the administrator's link. Output is cut to fit instead.
TEST_F(RemoteAdminOn, TwoCommandsWithLargeOutputAreBothAnswered) {
    // 40000000 bytes of output per command, so the two full answers together are larger than the
    // 64 MiB in the comment above.
    const std::string command = "head -c 40000000 /dev/zero | tr '\\0' z";
    for (const char* tag : {"first", "second"}) ASSERT_TRUE(client().send(execRequest(password_, command, "cb", tag)));
    std::vector<std::string> tags;
    // Both commands run at once, so their replies may come in either order; the b blob ("first" or
    // "second") tells them apart, and sorting removes the order.
    for (int i = 0; i < 2; ++i) {
        auto reply = client().receiveType(kExecOutput, std::chrono::seconds(60));
        ASSERT_TRUE(reply) << server_.log();
        auto result = openExecOutput(password_, *reply);
        ASSERT_TRUE(result);
        EXPECT_FALSE(result->output.empty());
        EXPECT_EQ(result->output.find_first_not_of('z'), std::string::npos);
        EXPECT_EQ(result->a, "cb");
        tags.push_back(result->b);
    }
    // Output may be cut to fit, so its length is not checked, only that it is non-empty and all
    // 'z'.
    std::sort(tags.begin(), tags.end());
    EXPECT_EQ(tags, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(server_.countInLog("is not reading"), 0u) << server_.log();
}

TEST_F(RemoteAdminOn, MalformedExecRequestsAreDropped) {
    std::vector<std::uint8_t> plain;
    // In 32-bit arithmetic the lengths 4, 0xffffffff and 0xffffffff add up to 2 instead of
    // 8589934594, so a 32-bit sum would make 12 + 2 = 14 look close to the real 16-byte payload.
    putU32(plain, 4);
    putU32(plain, 0xffffffff);  // a length that wraps a 32-bit sum
    putU32(plain, 0xffffffff);
    for (char ch : std::string("true")) plain.push_back(static_cast<std::uint8_t>(ch));
    ASSERT_TRUE(client().send(ClientMessage::of(kExec, crypt(password_, plain, true))));
    // Three bytes enciphered: fewer than the 12 needed for the three lengths, which is the "too
    // short" case.
    ASSERT_TRUE(client().send(ClientMessage::of(kExec, crypt(password_, {1, 0, 0}, true))));
    EXPECT_TRUE(server_.waitForLog("its lengths pass its payload")) << server_.log();
    EXPECT_TRUE(server_.waitForLog("too short")) << server_.log();
    // Still served afterwards.
    auto result = exec("echo ok", "", "");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->output, "ok\n");
}

TEST_F(RemoteAdminOn, CommandPastItsTimeLimitIsStoppedAndAnswered) {
    // `exec` makes sleep take the shell's place, so "early" is already written when the 2-second
    // limit stops it; the reply then carries that output and the tag.
    auto result = exec("echo early; exec sleep 600", "cb", "tag");
    ASSERT_TRUE(result) << server_.log();
    EXPECT_EQ(result->output, "early\n");
    EXPECT_EQ(result->b, "tag");
    EXPECT_TRUE(server_.waitForLog("still ran after 2 seconds and was stopped")) << server_.log();
}

TEST_F(RemoteAdminOn, NewPasswordKeysLaterRequestsAndReachesConfig) {
    // The request is keyed with the old password and carries the new one as its only content.
    ASSERT_TRUE(client().send(passwordRequest(password_, "n3w pass")));
    // config.ini is rewritten by the running server, not only at exit.
    EXPECT_TRUE(server_.process().waitForFile(server_.dir().file("config.ini"), "RemoteAdminPassword=n3w pass\n"))
        << readFile(server_.dir().file("config.ini"));
    // The reply is deciphered with the new password, so a matching document shows that the server
    // now keys with it.
    auto text = document("n3w pass");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, builtInAdminDocument());

    // Unusable passwords are refused and the current one stays.
    for (const std::string& bad : {passwordOf(57), std::string("line\nbreak"), std::string("x${HOME}")}) {
        // All three are keyed with the current password, so they are refused for their content;
        // the count of 3 then shows that none of them was taken.
        ASSERT_TRUE(client().send(passwordRequest("n3w pass", bad)));
    }
    EXPECT_TRUE(server_.waitForCount("Refusing a new remote admin password from connection 1", 3)) << server_.log();
    text = document("n3w pass");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, builtInAdminDocument());

    // An empty password switches remote administration off.
    ASSERT_TRUE(client().send(passwordRequest("n3w pass", "")));
    // A fresh hello on the same link shows the empty password has taken effect: the
    // remote-administration byte is now 0.
    EXPECT_EQ(adminByte(client()), 0);
    ASSERT_TRUE(client().send(ClientMessage::of(kGetDocument)));
    EXPECT_TRUE(typesBeforeEcho(client()).empty());
    EXPECT_TRUE(server_.waitForLog("Remote admin is off but request for admin script received!"));
    server_.stop();
    // An empty value is written to config.ini as an empty line and not left out, so the setting
    // stays off after a restart.
    EXPECT_TRUE(hasLine(readFile(server_.dir().file("config.ini")), "RemoteAdminPassword="));
}

// Probes with signal 0 every 20 ms for up to 30 seconds. It gives true only when the probe fails
// with ESRCH (no such process); any other failure, or a timeout, gives false.
bool processGone(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::kill(pid, 0) == 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return errno == ESRCH;
}

TEST(RemoteAdminE2e, RunningCommandsAreBoundedAndStoppedAtShutdown) {
    const std::string password = "bounded";
    TempDir dir;
    ASSERT_TRUE(certificates().ok());
    TestServer server(adminSettings(password, {{"RemoteExecTimeout", "0"}}));
    ASSERT_TRUE(server.started()) << server.log();
    auto link = adminLink(server);
    ProtocolClient& client = link->client();
    std::vector<std::string> pidFiles;
    // Five requests, one more than the four commands that may run at once. Each shell writes its
    // background sleep's pid and then waits for it.
    for (int i = 0; i < 5; ++i) {
        pidFiles.push_back(dir.file("pid" + std::to_string(i)));
        // A child of the shell, so stopping only the shell would not be enough.
        ASSERT_TRUE(client.send(execRequest(password, "sleep 600 & echo $! > " + pidFiles.back() + "; wait", "", "")));
    }
    // Requests are handled in order, so the fifth request is the one refused and the first four
    // are running.
    EXPECT_TRUE(server.waitForLog("Refusing remote exec from connection 1: 4 commands are running already"))
        << server.log();
    std::vector<pid_t> sleepers;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(server.process().waitForFile(pidFiles[i], "\n")) << server.log();
        sleepers.push_back(std::stoi(readFile(pidFiles[i])));
    }
    // The refused fifth command never ran, so its pid file never appears.
    EXPECT_FALSE(fileExists(pidFiles[4]));
    ExitInfo exit = server.stop();
    EXPECT_TRUE(exit.exited && exit.status == 0) << server.log();
    // The sleeps were started by the shells, not by the daemon, so their end shows that shutdown
    // stopped more than the shells.
    for (pid_t pid : sleepers) EXPECT_TRUE(processGone(pid)) << pid;
}

TEST(RemoteAdminE2e, ScriptFileReplacesTheDocument) {
    const std::string password = "pw";
    TempDir dir;
    std::string file = dir.file("admin.xrc");
    writeFile(file, "<resource>our own dialog</resource>\r\n");
    // Runs with a script file that exists and then with one that is missing; each round starts a
    // fresh server and a fresh link.
    for (bool present : {true, false}) {
        SCOPED_TRACE(present);
        std::string path = present ? file : dir.file("missing.xrc");
        ASSERT_TRUE(certificates().ok());
        TestServer server(adminSettings(password, {{"RemoteAdminScript", path}}));
        ASSERT_TRUE(server.started()) << server.log();
        auto link = adminLink(server);
        ProtocolClient& client = link->client();
        ASSERT_TRUE(client.send(ClientMessage::of(kGetDocument)));
        if (present) {
            auto reply = client.receiveType(kDocument);
            ASSERT_TRUE(reply) << server.log();
            EXPECT_EQ(openDocument(password, *reply), readFile(file));
        } else {
            // A missing script file gets no reply at all (no document and no error message) and
            // only an error line in the log.
            EXPECT_TRUE(typesBeforeEcho(client).empty());
            EXPECT_TRUE(server.waitForLog("Error 2 opening remote admin script " + path + ", No such file or directory"))
                << server.log();
        }
    }
}

// The replay that needs no password: the first bytes of the document's
// ciphertext, sent back as a new password, decipher to its first line.
std::vector<std::uint8_t> replayedDocumentPrefix(const std::string& password) {
    // The first 38 bytes are the XML declaration that the document is checked to start with,
    // without its CR LF. Enciphered with the real password, they are what a server that deciphers
    // the ciphertext sent back as a password would take as the new password.
    std::string_view document = builtInAdminDocument();
    std::vector<std::uint8_t> prefix(document.begin(), document.begin() + 38);
    return crypt(password, prefix, true);
}

// Drops colons and lowers hex letters: "AB:CD" becomes "abcd". This checks that the list accepts
// fingerprints written that way.
std::string lowerWithoutColons(std::string text) {
    std::string out;
    for (char ch : text) {
        if (ch != ':') out += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return out;
}

// Where clients must show certificates every USB client holds one that
// verifies: only the ones the administrator listed may administer, and only
// where they verify.
TEST(RemoteAdminE2e, OnlyAVerifiedListedCertificateMayAdminister) {
    ASSERT_TRUE(certificates().ok());
    const std::string password = "only-listed";
    const std::string refused = "Remote admin refused for client at 127.0.0.1: ";
    const std::string noCertificate = "the link carries no client certificate";
    auto notVerified = [](const char* name) {
        return "its client certificate " + certificates().fingerprint(name) + " did not verify";
    };
    struct Case {
        const char* name;
        bool tls;
        const char* certificate;  // "" none; TLS only
        std::string reason;
    };
    const Case cases[] = {
        {"plain TCP", false, "", noCertificate},
        {"TLS without a certificate", true, "", noCertificate},
        {"TLS with an untrusted certificate", true, "untrusted", notVerified("untrusted")},
        {"TLS with a listed but revoked certificate", true, "revoked", notVerified("revoked")},
        {"TLS with a verified certificate that is not listed", true, "client",
         "its client certificate " + certificates().fingerprint("client") +
             " is not listed in RemoteAdminCertificates"},
    };
    // The admin certificate written without colons in lower case, with blanks around the items.
    const std::string listed =
        " " + lowerWithoutColons(certificates().fingerprint("admin")) + " , " + certificates().fingerprint("revoked");
    // "revoked" is listed as well, so its refusal has to come from the failed verification and not
    // from the list.
    TestServer tlsServer(adminSettings(password, {}, listed));
    ASSERT_TRUE(tlsServer.started()) << tlsServer.log();
    EXPECT_EQ(tlsServer.log().find("No connection can use remote admin"), std::string::npos) << tlsServer.log();
    // No SSLCert on this server, so its links are plain TCP and carry no certificate at all.
    TestServer plainServer({{"RemoteAdmin", "1"}, {"RemoteAdminPassword", password}});
    ASSERT_TRUE(plainServer.started()) << plainServer.log();
    EXPECT_TRUE(plainServer.waitForLog("No connection can use remote admin: SSLCert is not set")) << plainServer.log();
    // Kept to show, at the end of the refusals, that config.ini only grew and that no refused
    // request changed the password.
    const std::string configBefore = readFile(tlsServer.dir().file("config.ini"));

    TempDir out;
    // Counts the TLS links opened so far. Each one is refused once, so the server's refusal lines
    // must equal this count after each case.
    std::size_t tlsRefusals = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer& server = c.tls ? tlsServer : plainServer;
        std::unique_ptr<TlsLink> link;
        ProtocolClient plain;
        if (c.tls) {
            link = std::make_unique<TlsLink>(server.port(), c.certificate);
            ++tlsRefusals;
        } else {
            ASSERT_TRUE(plain.connect(server.port()));
        }
        ProtocolClient& client = c.tls ? link->client() : plain;
        EXPECT_EQ(adminByte(client), 0) << server.log();
        const std::string marker = out.file(std::string("ran-") + (c.tls ? c.certificate : "plain"));
        // Everything is sent twice on the same connection, so the log check below shows that one
        // refusal line is written per connection, not per request.
        for (int round = 0; round < 2; ++round) {
            ASSERT_TRUE(client.send(ClientMessage::of(kGetDocument)));
            // The replayed prefix is sent as a new password; had it been accepted, the second exec
            // below, keyed with the declaration text, would have run.
            ASSERT_TRUE(client.send(ClientMessage::of(kSetPassword, replayedDocumentPrefix(password))));
            ASSERT_TRUE(client.send(execRequest(password, "touch " + marker, "", "")));
            // Keyed with what the replay would have made the password.
            ASSERT_TRUE(client.send(execRequest(std::string(builtInAdminDocument().substr(0, 38)),
                                                "touch " + marker, "", "")));
            ASSERT_TRUE(client.send(passwordRequest(password, "taken-over")));
            EXPECT_TRUE(typesBeforeEcho(client).empty());
        }
        const std::string line = refused + c.reason + "\n";
        EXPECT_TRUE(server.waitForLog(line)) << server.log();
        // The plain server gets only the one plain-TCP case, so its count is always 1.
        EXPECT_EQ(server.countInLog(refused), c.tls ? tlsRefusals : 1) << "one line per connection";
        EXPECT_EQ(server.countInLog(line), 1u) << server.log();
        EXPECT_FALSE(fileExists(marker));
    }
    {
        // The daemon itself may have written its Farlink identity by now; nothing else is new.
        std::string config = readFile(tlsServer.dir().file("config.ini"));
        // The earlier content must come first unchanged; only lines added after it are allowed,
        // and none of them may be a new password.
        EXPECT_EQ(config.substr(0, configBefore.size()), configBefore);
        EXPECT_EQ(config.find("RemoteAdminPassword=", configBefore.size()), std::string::npos) << config;
    }

    // The listed certificate on the same daemon, under the unchanged password.
    auto link = adminLink(tlsServer);
    ProtocolClient& admin = link->client();
    // Refusing the five links above did not lock out the listed certificate, and the password is
    // still the original one.
    EXPECT_EQ(adminByte(admin), 1) << tlsServer.log();
    ASSERT_TRUE(admin.send(ClientMessage::of(kGetDocument)));
    auto reply = admin.receiveType(kDocument);
    ASSERT_TRUE(reply) << tlsServer.log();
    EXPECT_EQ(openDocument(password, *reply), builtInAdminDocument());
    const std::string marker = out.file("ran-admin");
    ASSERT_TRUE(admin.send(execRequest(password, "touch " + marker + " && echo ran", "cb", "")));
    reply = admin.receiveType(kExecOutput, 30s);
    ASSERT_TRUE(reply) << tlsServer.log();
    auto result = openExecOutput(password, *reply);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->output, "ran\n");
    EXPECT_TRUE(fileExists(marker));
    // Only this change, made from the listed link, may reach config.ini; the "taken-over" requests
    // from refused links must not.
    ASSERT_TRUE(admin.send(passwordRequest(password, "changed by admin")));
    EXPECT_TRUE(tlsServer.process().waitForFile(tlsServer.dir().file("config.ini"),
                                                "RemoteAdminPassword=changed by admin\n"))
        << readFile(tlsServer.dir().file("config.ini"));
    EXPECT_EQ(tlsServer.countInLog(refused), tlsRefusals);
    // Both configs are read after stop, so what is written at exit holds neither the takeover
    // password nor the deciphered XML declaration.
    for (TestServer* server : {&tlsServer, &plainServer}) {
        server->stop();
        std::string config = readFile(server->dir().file("config.ini"));
        EXPECT_EQ(config.find("taken-over"), std::string::npos) << config;
        EXPECT_EQ(config.find("<?xml"), std::string::npos) << config;
    }
    // The plain server refused everything, so its password is still the one it started with.
    EXPECT_TRUE(hasLine(readFile(plainServer.dir().file("config.ini")), "RemoteAdminPassword=" + password));
}

TEST(RemoteAdminE2e, CertificateSettingsAtStartUp) {
    ASSERT_TRUE(certificates().ok());
    const std::string admin = certificates().fingerprint("admin");
    struct Case {
        const char* name;
        Settings settings;
        bool starts;
        std::string line;
    };
    const Settings tls{{"SSLCert", certificates().serverPem()}, {"SSLCAFile", certificates().caCert()}};
    // Appends `more` to a copy of `base`; the cases share the two TLS settings without changing
    // them.
    auto with = [](Settings base, Settings more) {
        base.insert(base.end(), more.begin(), more.end());
        return base;
    };
    // Bad fingerprints ("not hex", "too short") stop start-up. A missing or blank list and a
    // revocation list without authorities only log a line, and the server still starts.
    const Case cases[] = {
        {"no list", with(tls, {{"RemoteAdmin", "1"}, {"RemoteAdminPassword", "pw"}}), true,
         "No connection can use remote admin: RemoteAdminCertificates is not set"},
        {"empty list", with(tls, {{"RemoteAdmin", "1"}, {"RemoteAdminPassword", "pw"}, {"RemoteAdminCertificates", " "}}),
         true, "No connection can use remote admin: RemoteAdminCertificates is not set"},
        {"not hex", with(tls, {{"RemoteAdminCertificates", admin + ", " + "zz" + admin.substr(2)}}), false,
         "RemoteAdminCertificates: \"zz" + admin.substr(2) + "\" is not a SHA-256 fingerprint"},
        {"too short", with(tls, {{"RemoteAdmin", "1"}, {"RemoteAdminCertificates", admin.substr(0, admin.size() - 3)}}),
         false, "RemoteAdminCertificates: \"" + admin.substr(0, admin.size() - 3) + "\" is not a SHA-256 fingerprint"},
        {"revocation list without authorities",
         {{"SSLCert", certificates().serverPem()}, {"SSLCRLFile", certificates().crl()}}, true,
         "SSLCRLFile " + certificates().crl() + " is not used: SSLCAFile is not set, so no client certificate is verified"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server(c.settings);
        // A server that is expected to stay down must also exit with status 1, read from the
        // process after it ends.
        EXPECT_EQ(server.started(), c.starts) << server.log();
        if (!c.starts) {
            ExitInfo exit = server.process().wait();
            EXPECT_TRUE(exit.exited && exit.status == 1) << server.log();
        }
        EXPECT_TRUE(server.waitForLog(c.line)) << server.log();
    }
}

TEST(RemoteAdminE2e, WithoutTrustedAuthoritiesNoLinkMayAdminister) {
    ASSERT_TRUE(certificates().ok());
    // No SSLCAFile, so no client certificate is verified; even "client" cannot administer, and the
    // start-up line says why.
    TestServer server({{"SSLCert", certificates().serverPem()}, {"RemoteAdmin", "1"}, {"RemoteAdminPassword", "pw"}});
    ASSERT_TRUE(server.started()) << server.log();
    EXPECT_TRUE(server.waitForLog("No connection can use remote admin: SSLCAFile is not set")) << server.log();
    TlsLink link(server.port(), "client");
    EXPECT_EQ(adminByte(link.client()), 0) << server.log();
    ASSERT_TRUE(link.client().send(ClientMessage::of(kGetDocument)));
    EXPECT_TRUE(typesBeforeEcho(link.client()).empty());
    EXPECT_TRUE(server.waitForLog("Remote admin refused for client at 127.0.0.1")) << server.log();
}

bool groupGone(pid_t group, std::chrono::steady_clock::time_point deadline) {
    // A negative pid in kill addresses a process group; the pid written by the shell is used as
    // that group's id. Probes every 20 ms until `deadline`, and only ESRCH counts as gone.
    while (::kill(-group, 0) == 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return errno == ESRCH;
}

// Closes its output first, so end of file says nothing about its end.
std::string outputClosingCommand(const std::string& pidFile) {
    // After `exec >/dev/null`, the shell's standard output no longer goes to the daemon; `$$`
    // writes the shell's own pid, which the tests then treat as a group id.
    return "exec >/dev/null; echo $$ > " + pidFile + "; sleep 1000";
}

TEST(RemoteAdminE2e, CommandThatClosesItsOutputIsStoppedAtItsTimeLimit) {
    ASSERT_TRUE(certificates().ok());
    const std::string password = "closing";
    TempDir dir;
    TestServer server(adminSettings(password, {{"RemoteExecTimeout", "2"}}));
    ASSERT_TRUE(server.started()) << server.log();
    auto link = adminLink(server);
    // Timed from before the request, so the 20-second deadline covers start-up of the command, the
    // 2-second limit and the stop.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(link->client().send(execRequest(password, outputClosingCommand(dir.file("pid")), "cb", "tag")));
    ASSERT_TRUE(server.process().waitForFile(dir.file("pid"), "\n")) << server.log();
    // The pid file holds only after the shell wrote it, which `waitForFile` waits for by its
    // trailing newline.
    const pid_t group = std::stoi(readFile(dir.file("pid")));
    // 2 s of limit against a 1000 s sleep: the margin is for slow lanes.
    EXPECT_TRUE(groupGone(group, start + 20s)) << server.log();
    // The reply comes only after the stop, with the empty output the command left and the tag
    // echoed back.
    auto reply = link->client().receiveType(kExecOutput, 20s);
    ASSERT_TRUE(reply) << server.log();
    auto result = openExecOutput(password, *reply);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->output, "");
    EXPECT_EQ(result->b, "tag");
    EXPECT_TRUE(server.waitForLog("still ran after 2 seconds and was stopped")) << server.log();
    ::kill(-group, SIGKILL);  // whatever happened above, nothing is left behind
}

TEST(RemoteAdminE2e, ShutdownEndsACommandThatClosedItsOutput) {
    ASSERT_TRUE(certificates().ok());
    const std::string password = "closing";
    TempDir dir;
    TestServer server(adminSettings(password));
    ASSERT_TRUE(server.started()) << server.log();
    auto link = adminLink(server);
    ASSERT_TRUE(link->client().send(execRequest(password, outputClosingCommand(dir.file("pid")), "", "")));
    ASSERT_TRUE(server.process().waitForFile(dir.file("pid"), "\n")) << server.log();
    const pid_t group = std::stoi(readFile(dir.file("pid")));
    // Waits until the daemon reports it is running, so the stop below reaches a server that is
    // fully up.
    ASSERT_TRUE(server.waitForLog(TestServer::kRunningLine));
    const auto start = std::chrono::steady_clock::now();
    // Twenty seconds are allowed for the stop, but the next check requires it within 10, so a
    // shutdown that waits out the 1000-second sleep fails here and does not hang the test.
    ExitInfo exit = server.stop(20s);
    EXPECT_TRUE(exit.exited && exit.status == 0) << server.log();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << server.log();
    EXPECT_TRUE(groupGone(group, std::chrono::steady_clock::now() + 5s));
    ::kill(-group, SIGKILL);
}

}  // namespace
}  // namespace tavlink::test
