// The TLS and remote-administration set-up a user follows in README.md, taken
// from the README itself so the two cannot drift: every shell block of those
// sections runs as written in a scratch directory (the host's /etc/tavlinkd
// and the host name are the only things moved), the daemon starts with the
// files and settings they give, and `openssl s_client` and an administrator's
// client meet what the README says they meet.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/openssl_client.h"
#include "tests/support/protocol_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace tavlink::test {
namespace {

struct ReadmeSteps {
    std::vector<std::string> blocks;  // every ```sh block, in order
    Settings settings;                // every ```ini block, in order
};

std::string readmeSection(const std::string& readme, const std::string& heading) {
    const std::size_t start = readme.find("\n## " + heading + "\n");
    if (start == std::string::npos) return {};
    return readme.substr(start, readme.find("\n## ", start + 1) - start);
}

ReadmeSteps readmeSteps(const std::string& section) {
    ReadmeSteps steps;
    std::istringstream lines(section);
    std::string line, fence, block;
    while (std::getline(lines, line)) {
        if (fence.empty()) {
            if (line == "```sh" || line == "```ini") fence = line;
        } else if (line == "```") {
            if (fence == "```sh") steps.blocks.push_back(block);
            fence.clear();
            block.clear();
        } else if (fence == "```sh") {
            block += line + "\n";
        } else if (std::size_t equals = line.find('='); equals != std::string::npos) {
            steps.settings.emplace_back(line.substr(0, equals), line.substr(equals + 1));
        }
    }
    return steps;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The user's working directory, with the host's /etc/tavlinkd below it and a
// sudo that only runs its command (the tests run as root).
class Scratch {
public:
    Scratch() {
        writeFile(dir_.file("sudo"), "#!/bin/sh\nexec \"$@\"\n");
        ::chmod(dir_.file("sudo").c_str(), 0755);
    }
    std::string path() const { return dir_.path(); }
    std::string file(const std::string& name) const { return dir_.file(name); }
    std::string etc() const { return dir_.file("etc/tavlinkd"); }

    struct Result {
        int status;
        std::string out, err;
    };
    // Runs a block with sh -e, as a user pastes it into a shell that stops at the first failure.
    Result run(std::string block, const std::string& peer = "") {
        replaceAll(block, "/etc/tavlinkd", etc());
        if (!peer.empty()) replaceAll(block, "usb-host.example:7574", peer);
        writeFile(dir_.file("block.sh"), block);
        const std::string command = "cd " + dir_.path() + " && PATH=" + dir_.path() +
                                    ":$PATH timeout 60 sh -e block.sh > block.out 2> block.err";
        const int raw = std::system(command.c_str());
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readFile(dir_.file("block.out")),
                readFile(dir_.file("block.err"))};
    }

private:
    TempDir dir_;
};

// The README's settings with its paths moved into the scratch directory and
// the administrator's fingerprint the one the README's command printed.
Settings daemonSettings(const Settings& readme, const Scratch& scratch, const std::string& fingerprint) {
    Settings moved;
    for (auto [key, value] : readme) {
        replaceAll(value, "/etc/tavlinkd", scratch.etc());
        if (key == "RemoteAdminCertificates") value = fingerprint;
        moved.emplace_back(key, value);
    }
    return moved;
}

std::string withoutCertificate(std::string check) {
    replaceAll(check, " -cert client-1.pem -key client-1.key", "");
    return check;
}

std::string withClient(std::string check, const std::string& name) {
    replaceAll(check, "client-1.", name + ".");
    return check;
}

std::uint8_t adminByte(const std::optional<ClientMessage>& info) {
    return info && info->payload.size() == 724u ? info->payload[187] : 0xff;
}

constexpr std::uint8_t kGetDocument = 54, kDocument = 55, kEcho = 2, kEchoReply = 17, kPing = 12;

// What reaches a client over the README's openssl with a certificate: its
// server info's remote-administration byte, and whether request 54 is answered
// (requests are handled in order, so what came before the echo's reply is all).
struct AdminView {
    std::uint8_t adminByte = 0xff;
    bool documentAnswered = false;
};

AdminView adminView(const TestServer& server, const Scratch& scratch, const std::string& name) {
    OpensslClient openssl(server.port(), {"-cert", scratch.file(name + ".pem"), "-key", scratch.file(name + ".key"),
                                          "-CAfile", scratch.file("ca.pem"), "-verify_return_error"});
    ProtocolClient client;
    client.adopt(openssl.takeFd());
    AdminView view;
    view.adminByte = adminByte(client.hello());
    EXPECT_TRUE(client.send(ClientMessage::of(kGetDocument)));
    EXPECT_TRUE(client.send(ClientMessage::of(kEcho)));
    while (auto message = client.receive()) {
        if (message->type == kDocument) view.documentAnswered = true;
        if (message->type == kEchoReply) return view;
        EXPECT_TRUE(message->type == kDocument || message->type == kPing) << int(message->type);
    }
    ADD_FAILURE() << name << ": no echo reply\n" << openssl.stderrText();
    return view;
}

TEST(ReadmeTlsSetup, BlocksAsWrittenGiveATlsDaemonWithClientCertificatesRevocationAndAnAdministrator) {
    const std::string readme = readFile(std::string(TAVLINK_FIXTURES) + "/../../README.md");
    const std::string tlsSection = readmeSection(readme, "TLS, client certificates and revocation");
    const std::string adminSection = readmeSection(readme, "Remote administration");
    ASSERT_FALSE(tlsSection.empty()) << "README.md lacks \"## TLS, client certificates and revocation\"";
    ASSERT_FALSE(adminSection.empty()) << "README.md lacks \"## Remote administration\"";
    ReadmeSteps steps = readmeSteps(tlsSection);
    const ReadmeSteps admin = readmeSteps(adminSection);
    steps.blocks.insert(steps.blocks.end(), admin.blocks.begin(), admin.blocks.end());
    steps.settings.insert(steps.settings.end(), admin.settings.begin(), admin.settings.end());

    // The blocks by what they do; each must be there, and no other block.
    std::string client, check, revoke, fingerprint;
    std::vector<std::string> setUp;
    for (const std::string& block : steps.blocks) {
        if (holds(block, "name=client-1\n")) {
            client = block;
        } else if (holds(block, "s_client")) {
            check = block;
        } else if (holds(block, "-revoke")) {
            revoke = block;
        } else if (holds(block, "-fingerprint")) {
            fingerprint = block;
        } else {
            setUp.push_back(block);
        }
    }
    ASSERT_FALSE(client.empty() || check.empty() || revoke.empty() || fingerprint.empty()) << tlsSection << adminSection;
    ASSERT_TRUE(holds(check, " -cert client-1.pem -key client-1.key")) << check;
    ASSERT_TRUE(holds(revoke, "client-2.pem")) << revoke;

    // Set-up in the README's order, the client block once per name as it says;
    // a block before the client block (the CA) runs before it.
    Scratch scratch;
    bool clientsMade = false;
    auto makeClients = [&] {
        for (const char* name : {"client-1", "client-2", "admin-1"}) {
            std::string named = client;
            replaceAll(named, "name=client-1\n", std::string("name=") + name + "\n");
            Scratch::Result made = scratch.run(named);
            ASSERT_EQ(made.status, 0) << named << made.err;
        }
        clientsMade = true;
    };
    for (std::size_t i = 0; i < setUp.size(); ++i) {
        Scratch::Result result = scratch.run(setUp[i]);
        ASSERT_EQ(result.status, 0) << setUp[i] << result.err;
        if (i == 0) makeClients();
        if (HasFatalFailure()) return;
    }
    ASSERT_TRUE(clientsMade);
    const Scratch::Result printed = scratch.run(fingerprint);
    ASSERT_EQ(printed.status, 0) << fingerprint << printed.err;
    ASSERT_EQ(printed.out.rfind("sha256 Fingerprint=", 0), 0u) << printed.out;
    std::string adminPrint = printed.out.substr(printed.out.find('=') + 1);
    while (!adminPrint.empty() && adminPrint.back() == '\n') adminPrint.pop_back();
    ASSERT_EQ(adminPrint.size(), 95u) << adminPrint;  // 32 hex pairs with colons

    const Settings settings = daemonSettings(steps.settings, scratch, adminPrint);
    auto peerOf = [](const TestServer& server) { return "127.0.0.1:" + std::to_string(server.port()); };
    {
        TestServer server(settings);
        ASSERT_TRUE(server.started()) << server.log();
        EXPECT_TRUE(server.waitForLog("Clients are required to use SSL Client certificates")) << server.log();
        EXPECT_TRUE(holds(server.log(), "Using SSL CRL's at ")) << server.log();

        // The README's check, as written: the good certificate.
        Scratch::Result good = scratch.run(check, peerOf(server));
        EXPECT_EQ(good.status, 0) << good.out << good.err;
        EXPECT_TRUE(holds(good.out, "Verify return code: 0 (ok)")) << good.out;
        EXPECT_TRUE(server.waitForLog("(TCP SSL with Client Certificate:")) << server.log();
        EXPECT_TRUE(holds(server.log(), "CN=client-1")) << server.log();

        // Without a certificate: what the README says a refused client sees.
        Scratch::Result missing = scratch.run(withoutCertificate(check), peerOf(server));
        EXPECT_EQ(missing.status, 1) << missing.out << missing.err;
        EXPECT_TRUE(holds(missing.out, "New, TLSv1.2, Cipher is ")) << missing.out;
        EXPECT_TRUE(holds(missing.err, "unexpected eof while reading")) << missing.err;
        EXPECT_TRUE(server.waitForLog("during SSL handshake")) << server.log();
        EXPECT_EQ(server.countInLog("connected as connection"), 1u) << server.log();

        // client-2 is still good before its revocation.
        Scratch::Result beforeRevoking = scratch.run(withClient(check, "client-2"), peerOf(server));
        EXPECT_EQ(beforeRevoking.status, 0) << beforeRevoking.err;

        // The listed administrator's certificate administers; a USB client's, verified but unlisted, does not.
        AdminView listed = adminView(server, scratch, "admin-1");
        EXPECT_EQ(listed.adminByte, 1) << server.log();
        EXPECT_TRUE(listed.documentAnswered) << server.log();
        AdminView unlisted = adminView(server, scratch, "client-1");
        EXPECT_EQ(unlisted.adminByte, 0) << server.log();
        EXPECT_FALSE(unlisted.documentAnswered) << server.log();
        EXPECT_TRUE(server.waitForLog("not listed")) << server.log();
        EXPECT_EQ(server.stop().status, 0);
    }

    // Revoke client-2 as the README says, and restart: it is refused, the others are not.
    Scratch::Result revoked = scratch.run(revoke);
    ASSERT_EQ(revoked.status, 0) << revoke << revoked.err;
    TestServer server(settings);
    ASSERT_TRUE(server.started()) << server.log();
    Scratch::Result refused = scratch.run(withClient(check, "client-2"), peerOf(server));
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    EXPECT_TRUE(holds(refused.out, "New, TLSv1.2, Cipher is ")) << refused.out;
    EXPECT_TRUE(holds(refused.err, "sslv3 alert certificate revoked")) << refused.err;
    Scratch::Result stillGood = scratch.run(check, peerOf(server));
    EXPECT_EQ(stillGood.status, 0) << stillGood.err << server.log();
    EXPECT_EQ(server.countInLog("connected as connection"), 1u) << server.log();
    EXPECT_EQ(server.stop().status, 0);
}


// The example config.ini the README shows is the one packaging/ ships.
TEST(ReadmeExample, ShowsTheShippedConfigIniAsItIs) {
    const std::string root = std::string(TAVLINK_FIXTURES) + "/../..";
    if (!fileExists(root + "/packaging/config.ini.example")) GTEST_SKIP() << "no example config.ini is shipped";
    const std::string readme = readFile(root + "/README.md");
    const std::size_t marker = readme.find("<!-- example-config");
    ASSERT_NE(marker, std::string::npos) << "README.md marks no example config.ini";
    const std::size_t open = readme.find("```ini\n", marker);
    ASSERT_NE(open, std::string::npos);
    const std::size_t from = open + 7;
    const std::size_t close = readme.find("\n```\n", from);
    ASSERT_NE(close, std::string::npos);
    EXPECT_EQ(readme.substr(from, close + 1 - from), readFile(root + "/packaging/config.ini.example"));
}

}  // namespace
}  // namespace tavlink::test
