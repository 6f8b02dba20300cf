/*
 * Starts the daemon for one test and learns its listening port. The constructor fills in missing
 * settings, writes them as config.ini, prepends the config and logging arguments to any extra
 * ones, launches DaemonProcess, and polls its captured stdout for the port line. The other methods
 * read that same stdout text. stop() waits for the running line before signalling, because an
 * earlier SIGTERM would be absorbed.
 */
#include "tests/support/test_server.h"

#include <signal.h>

#include <algorithm>
#include <thread>

namespace tavlink::test {
namespace {

// Linear scan that matches the key only. Settings may hold duplicate keys, and all of them are
// written out.
bool hasKey(const Settings& settings, const std::string& key) {
    return std::any_of(settings.begin(), settings.end(), [&](const auto& entry) { return entry.first == key; });
}

}  // namespace

TestServer::TestServer(Settings settings, DaemonSpec extra) {
    // Defaults are appended only when the caller left the key out, so a caller's value always
    // wins.
    if (!hasKey(settings, "NetworkInterface")) settings.emplace_back("NetworkInterface", "127.0.0.1");
    if (!hasKey(settings, "TCPPort")) settings.emplace_back("TCPPort", "0");
    const bool tls = hasKey(settings, "SSLCert");
    if (tls && !hasKey(settings, "SSLPort")) settings.emplace_back("SSLPort", "0");
    // The advertiser would send multicast on the host's own network.
    if (!hasKey(settings, "UseAVAHI")) settings.emplace_back("UseAVAHI", "0");
    std::string config;
    // Settings keep their given order and become one "key=value" line each.
    for (const auto& [key, value] : settings) config += key + "=" + value + "\n";
    writeFile(dir_.file("config.ini"), config);

    DaemonSpec spec = std::move(extra);
    // The config and logging arguments come first, and extra's own args follow them.
    std::vector<std::string> args{"-c", dir_.file("config.ini"), "-r", "stdout"};
    args.insert(args.end(), spec.args.begin(), spec.args.end());
    spec.args = std::move(args);
    process_ = std::make_unique<DaemonProcess>(std::move(spec));

    const std::string marker = tls ? " at TCP SSL port " : " at TCP port ";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string text = log();
        std::size_t at = text.find(marker);
        if (at != std::string::npos) {
            // stoi reads the digits right after the marker and stops at the first non-digit. "...
            // at TCP port 40213\n" yields 40213. If the marker never appears, port_ stays 0 and
            // started() reports false.
            port_ = static_cast<std::uint16_t>(std::stoi(text.substr(at + marker.size())));
            break;
        }
        // A shutdown line means the daemon is ending and will never report a port, so polling
        // stops early.
        if (text.find(">>> Shutdown <<<") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TestServer::~TestServer() = default;

bool TestServer::waitForLog(const std::string& text, Ms timeout) const {
    return process_->waitForStdout(text, timeout);
}

std::size_t TestServer::countInLog(const std::string& text) const {
    std::string all = log();
    std::size_t count = 0;
    // Each search resumes after the previous match, so matches don't overlap. "aa" in "aaaa"
    // counts 2.
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++count;
    return count;
}

bool TestServer::waitForCount(const std::string& text, std::size_t count, Ms timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (countInLog(text) < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return true;
}

ExitInfo TestServer::stop(Ms timeout) {
    // A stop signal sent before the server waits for one is absorbed, as it
    // must be; only once the running line is out does SIGTERM stop it.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Polling ends on the running line, a shutdown line, or the deadline. SIGTERM is sent in every
    // case.
    for (std::string text = log(); text.find(kRunningLine) == std::string::npos; text = log()) {
        if (text.find(">>> Shutdown <<<") != std::string::npos || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    process_->signal(SIGTERM);
    return process_->wait(timeout);
}

DaemonSpec TestServer::fixedHardwareId() {
    DaemonSpec spec;
    // Binds the class-net fixture over /sys/class/net inside the daemon's namespace.
    spec.bindMounts.emplace_back(std::string(TAVLINK_FIXTURES) + "/net/class-net", "/sys/class/net");
    return spec;
}

}  // namespace tavlink::test
