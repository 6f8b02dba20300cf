// config.ini as an administrator writes it, against the real daemon: what it
// keeps, what it warns about at start, and which ports it refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon_process.h"
#include "tests/support/protocol_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace tavlink::test {
namespace {

// Splits text at each '\n' without keeping the newline; a final line with no newline is still
// returned.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The daemon on a config.ini of the test's own, logging to its standard output.
struct Daemon {
    std::unique_ptr<DaemonProcess> process;
    // Stays 0 unless the start line naming the port was seen, which is how a refused start is told
    // apart.
    std::uint16_t port = 0;

    // Puts "-c configPath -r stdout" in front of the spec's own arguments, then polls stdout every
    // 20 ms for up to 30 s. It parses the port after " at TCP port ", and returns early with port
    // 0 on the shutdown marker or at the deadline.
    Daemon(const std::string& configPath, DaemonSpec spec = {}) {
        spec.args.insert(spec.args.begin(), {"-c", configPath, "-r", "stdout"});
        process = std::make_unique<DaemonProcess>(std::move(spec));
        const std::string marker = " at TCP port ";
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string text = log();
            if (std::size_t at = text.find(marker); at != std::string::npos) {
                // std::stoi reads the leading digits and stops at the text that follows them.
                port = static_cast<std::uint16_t>(std::stoi(text.substr(at + marker.size())));
                return;
            }
            if (text.find(">>> Shutdown <<<") != std::string::npos) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::string log() const { return process->stdoutText(); }
    // Waits for the running line before SIGTERM, so the signal never lands in the middle of the
    // start.
    ExitInfo stop() {
        process->waitForStdout(TestServer::kRunningLine);
        process->signal(SIGTERM);
        return process->wait();
    }
};

TEST(ConfigFileE2e, TheAdministratorsLinesAndLinkSurviveAClientChange) {
    TempDir dir;
    // The real file lives in a subdirectory with mode 0640 and is reached through a relative
    // symlink, so the test can check that both survive a rewrite.
    ASSERT_EQ(0, mkdir(dir.file("repo").c_str(), 0700));
    const std::string target = dir.file("repo/tavlinkd.ini");
    const std::vector<std::string> original = {
        "# tavlinkd on the lab bench",
        "",
        "[general]",
        "ServerName=old name",
        "; the listener stays on loopback",
        "NetworkInterface=127.0.0.1",
        "TCPPort=0",
        "UseAVAHI=0",
        "",
        "# read by nothing, kept all the same",
        "Colour=blue",
        "a line without an equals sign",
    };
    std::string content;
    for (const std::string& line : original) content += line + "\n";
    writeFile(target, content);
    ASSERT_EQ(0, chmod(target.c_str(), 0640));
    const std::string link = dir.file("config.ini");
    ASSERT_EQ(0, symlink("repo/tavlinkd.ini", link.c_str()));

    Daemon daemon(link);
    ASSERT_NE(0, daemon.port) << daemon.log();
    ProtocolClient client;
    ASSERT_TRUE(client.connect(daemon.port));
    ASSERT_TRUE(client.hello());
    // The new name is sent NUL-terminated as type 40, and the type 41 reply is awaited so the
    // request has been handled before the stop.
    std::vector<std::uint8_t> name{'n', 'e', 'w', ' ', 'n', 'a', 'm', 'e', 0};
    ASSERT_TRUE(client.send(ClientMessage::of(40, name)));
    ASSERT_TRUE(client.receiveType(41)) << daemon.log();
    ExitInfo exit = daemon.stop();
    EXPECT_TRUE(exit.exited && exit.status == 0) << daemon.log();

    // The link must still be a link to the same relative target, and the target must keep 0640. A
    // rewrite that replaced the link with a file, or changed the mode, would fail here.
    struct stat info {};
    ASSERT_EQ(0, lstat(link.c_str(), &info));
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    char pointsTo[256] = {};
    ASSERT_GT(readlink(link.c_str(), pointsTo, sizeof(pointsTo) - 1), 0);
    EXPECT_STREQ("repo/tavlinkd.ini", pointsTo);
    ASSERT_EQ(0, stat(target.c_str(), &info));
    EXPECT_EQ(0640u, info.st_mode & 07777);

    // Every line in its place, the renamed server in the line that held the
    // old name, and the identity the first start made appended after them.
    const std::vector<std::string> result = linesOf(readFile(target));
    ASSERT_GE(result.size(), original.size() + 2) << readFile(target);
    for (std::size_t i = 0; i < original.size(); ++i) {
        // Index 3 is the line "ServerName=old name", the only line expected to change.
        EXPECT_EQ(i == 3 ? "ServerName=new name" : original[i], result[i]) << "line " << i + 1;
    }
    std::string appended;
    // Only the first 10 characters of each appended line are compared, so the generated values
    // never enter the check. Exactly these two lines, in this order, must follow the original
    // ones.
    for (std::size_t i = original.size(); i < result.size(); ++i) appended += result[i].substr(0, 10) + " ";
    EXPECT_EQ("FarlinkId= FarlinkPin ", appended);
    // A key nothing reads is named with its line; its value is never shown.
    EXPECT_NE(std::string::npos, daemon.log().find("\"Colour\" (line 11) is set")) << daemon.log();
    EXPECT_EQ(std::string::npos, daemon.log().find("blue")) << daemon.log();
}

// A port that is no port stops the start (status 1, the key and the value
// named) instead of listening elsewhere; 0 listens where the system chooses.
TEST(ConfigFileE2e, PortValuesAreRefusedOrListenedOn) {
    struct Case {
        std::string settings;
        bool listens;
        bool ownNetwork;  // no NetworkInterface: the wildcard, in a namespace of its own
    };
    // Out of range, negative, non-numeric and trailing-garbage values are all refused; 0 asks the
    // system for a port.
    const Case cases[] = {
        {"NetworkInterface=127.0.0.1\nTCPPort=70000\n", false, false},
        {"NetworkInterface=127.0.0.1\nTCPPort=-1\n", false, false},
        {"NetworkInterface=127.0.0.1\nTCPPort=abc\n", false, false},
        {"NetworkInterface=127.0.0.1\nTCPPort=7000x\n", false, false},
        {"NetworkInterface=127.0.0.1\nTCPPort=0\n", true, false},
        {"TCPPort=0\n", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        // The wildcard case needs a private network namespace, so it only runs as root.
        if (c.ownNetwork && geteuid() != 0) continue;
        TempDir dir;
        writeFile(dir.file("config.ini"), "UseAVAHI=0\n" + c.settings);
        DaemonSpec spec;
        if (c.ownNetwork) {
            spec = TestServer::fixedHardwareId();
            spec.privateNetwork = true;
        }
        Daemon daemon(dir.file("config.ini"), std::move(spec));
        if (!c.listens) {
            EXPECT_EQ(0, daemon.port) << daemon.log();
            // A daemon that listened anyway would not exit, so wait() would block; the remaining
            // checks for this case are skipped.
            if (daemon.port != 0) continue;
            ExitInfo exit = daemon.process->wait();
            EXPECT_TRUE(exit.exited && exit.status == 1) << daemon.log();
            const std::string value = c.settings.substr(c.settings.rfind('=') + 1, c.settings.size() - c.settings.rfind('=') - 2);
            EXPECT_NE(std::string::npos, daemon.log().find("Error, property \"TCPPort\" (line 3) is \"" + value + "\""))
                << daemon.log();
            EXPECT_EQ(std::string::npos, daemon.log().find("Listening on")) << daemon.log();
            continue;
        }
        ASSERT_NE(0, daemon.port) << daemon.log();
        const std::string where = c.ownNetwork ? "Listening on all network interfaces at TCP port "
                                               : "Listening on 127.0.0.1 at TCP port ";
        EXPECT_NE(std::string::npos, daemon.log().find(where + std::to_string(daemon.port))) << daemon.log();
        // The loopback listener is connected to, while the wildcard one in its own network
        // namespace is only checked through its log line.
        if (!c.ownNetwork) {
            ProtocolClient client;
            EXPECT_TRUE(client.connect(daemon.port));
            EXPECT_TRUE(client.hello());
        }
        ExitInfo exit = daemon.stop();
        EXPECT_TRUE(exit.exited && exit.status == 0) << daemon.log();
    }
}

// Warned once, at start: the settings are read again and again while clients
// come and go, and the warnings do not come back.
TEST(ConfigFileE2e, MistakesAreWarnedOnceAtStart) {
    TestServer server({{"SSLUseClientCerts", "true"}, {"HideClientInfo", "1\r"}, {"TCPPrt", "7000"},
                       {"PingInterval", "4s"}, {"ServerName", "one"}, {"servername", "two"}});
    ASSERT_TRUE(server.started()) << server.log();
    for (int i = 0; i < 3; ++i) {
        ProtocolClient client;
        ASSERT_TRUE(client.connect(server.port()));
        auto info = client.hello();
        ASSERT_TRUE(info);
        EXPECT_EQ("one", info->payloadText(1, 128));
    }
    ExitInfo exit = server.stop();
    EXPECT_TRUE(exit.exited && exit.status == 0) << server.log();
    for (const char* key : {"\"SSLUseClientCerts\" (line 1)", "\"HideClientInfo\" (line 2) is \"1\\r\"",
                            "\"TCPPrt\" (line 3)", "\"PingInterval\" (line 4) is \"4s\"", "\"servername\" (line 6)"}) {
        EXPECT_EQ(1u, server.countInLog(key)) << key << "\n" << server.log();
    }
    // Only the five faulty lines are warned about, each exactly once, however many clients came.
    EXPECT_EQ(5u, server.countInLog("Warning, property ")) << server.log();
}

}  // namespace
}  // namespace tavlink::test
