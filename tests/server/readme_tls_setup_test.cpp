// The TLS set-up a user follows in README.md, taken from the README itself so
// the two cannot drift: its openssl commands, run as written, make files the
// daemon accepts, and a client holding the certificate they make completes the
// handshake and is authenticated, while one without it is refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "tests/support/openssl_client.h"
#include "tests/support/protocol_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace tavlink::test {
namespace {

// What the README's TLS section gives: the commands and the settings.
struct ReadmeTlsSteps {
    std::string commands;  // every ```sh block, in order
    Settings settings;     // the ```ini block
};

std::string readmeTlsSection() {
    const std::string readme = readFile(std::string(TAVLINK_FIXTURES) + "/../../README.md");
    const std::size_t start = readme.find("\n## TLS and client certificates\n");
    if (start == std::string::npos) return {};
    return readme.substr(start, readme.find("\n## ", start + 1) - start);
}

ReadmeTlsSteps readmeTlsSteps(const std::string& section) {
    ReadmeTlsSteps steps;
    std::istringstream lines(section);
    std::string line, fence;
    while (std::getline(lines, line)) {
        if (fence.empty()) {
            if (line == "```sh" || line == "```ini") fence = line;
        } else if (line == "```") {
            fence.clear();
        } else if (fence == "```sh") {
            steps.commands += line + "\n";
        } else if (std::size_t equals = line.find('='); equals != std::string::npos) {
            steps.settings.emplace_back(line.substr(0, equals), line.substr(equals + 1));
        }
    }
    return steps;
}

// The README's paths name /etc/tavlinkd/tls; the test's files lie in its own directory.
Settings settingsIn(const Settings& settings, const std::string& dir) {
    const std::string readmeDir = "/etc/tavlinkd/tls/";
    Settings moved;
    for (auto [key, value] : settings) {
        if (value.rfind(readmeDir, 0) == 0) value = dir + "/" + value.substr(readmeDir.size());
        moved.emplace_back(key, value);
    }
    return moved;
}

bool helloOverOpenssl(OpensslClient& openssl) {
    ProtocolClient client;
    client.adopt(openssl.takeFd());
    return client.hello().has_value();
}

TEST(ReadmeTlsSetup, CommandsAsWrittenGiveFilesTheDaemonAcceptsWithClientCertificates) {
    const std::string section = readmeTlsSection();
    ASSERT_FALSE(section.empty()) << "README.md has no \"## TLS and client certificates\" section";
    const ReadmeTlsSteps steps = readmeTlsSteps(section);
    ASSERT_NE(steps.commands.find("openssl"), std::string::npos) << section;
    ASSERT_FALSE(steps.settings.empty()) << section;

    TempDir files;
    writeFile(files.file("make.sh"), steps.commands);
    ASSERT_EQ(std::system(("cd " + files.path() + " && sh -e make.sh > make.log 2>&1").c_str()), 0)
        << steps.commands << readFile(files.file("make.log"));

    TestServer server(settingsIn(steps.settings, files.path()));
    ASSERT_TRUE(server.started()) << server.log();
    // The client checks the server's chain against the CA as well.
    OpensslClient withCertificate(server.port(), {"-cert", files.file("client.pem"), "-key", files.file("client.key"),
                                                  "-CAfile", files.file("ca.pem"), "-verify_return_error"});
    EXPECT_TRUE(helloOverOpenssl(withCertificate)) << withCertificate.stderrText() << server.log();
    EXPECT_TRUE(server.waitForLog("(TCP SSL with Client Certificate:")) << server.log();
    EXPECT_NE(server.log().find("CN=client-1"), std::string::npos) << server.log();

    OpensslClient without(server.port(), {"-CAfile", files.file("ca.pem")});
    EXPECT_FALSE(helloOverOpenssl(without)) << server.log();
    EXPECT_TRUE(server.waitForLog("during SSL handshake")) << server.log();
    EXPECT_EQ(server.countInLog("connected as connection"), 1u) << server.log();
    EXPECT_EQ(server.stop().status, 0);
}

}  // namespace
}  // namespace tavlink::test
