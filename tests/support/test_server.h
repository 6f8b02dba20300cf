#pragma once
// The real daemon on loopback for end-to-end tests: writes a config.ini into a
// temp dir (NetworkInterface 127.0.0.1 and TCPPort 0 unless given, so the
// system picks a free port; SSLPort 0 likewise when SSLCert is set; UseAVAHI 0
// unless given), starts tavlinkd logging to its standard output and reads the
// bound port from the "Listening on" line (the TLS listener's when SSLCert is set).
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/daemon_process.h"
#include "tests/support/temp_dir.h"

namespace tavlink::test {

using Settings = std::vector<std::pair<std::string, std::string>>;

class TestServer {
public:
    using Ms = std::chrono::milliseconds;

    // extra: namespaces and bind mounts; its args are appended after -c and -r.
    explicit TestServer(Settings settings = {}, DaemonSpec extra = {});
    ~TestServer();

    // True once the listener reported its port.
    bool started() const { return port_ != 0; }
    std::uint16_t port() const { return port_; }
    DaemonProcess& process() { return *process_; }
    const TempDir& dir() const { return dir_; }

    std::string log() const { return process_->stdoutText(); }
    bool waitForLog(const std::string& text, Ms timeout = Ms(30000)) const;
    // Occurrences of text in the log.
    std::size_t countInLog(const std::string& text) const;
    // Waits until the text occurs at least count times.
    bool waitForCount(const std::string& text, std::size_t count, Ms timeout = Ms(30000)) const;
    static constexpr const char* kRunningLine = "Tavrel USB Server is running...press CTRL-C to stop\n";

    // Once the server waits for a stop signal (its running line is out, or
    // the timeout passed): SIGTERM, and wait for the exit.
    ExitInfo stop(Ms timeout = Ms(60000));

    // Copy of tests/fixtures/net/class-net: eth0 with a fixed MAC, so the
    // hardware id is "nb025e00a1b2c3".
    static DaemonSpec fixedHardwareId();
    static constexpr const char* kFixedHardwareId = "nb025e00a1b2c3";

private:
    TempDir dir_;
    std::unique_ptr<DaemonProcess> process_;
    std::uint16_t port_ = 0;
};

}  // namespace tavlink::test
