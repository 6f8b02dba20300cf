#pragma once
// Runs the built tavlinkd as a child process for black-box tests.
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavlink::test {

struct DaemonSpec {
    std::vector<std::string> args;  // after the program name
    std::string workDir;            // empty: inherit
    // Bind mounts (source over target) made in a private mount namespace of the
    // child only, so the unchanged binary sees fixture trees at the real paths.
    std::vector<std::pair<std::string, std::string>> bindMounts;
    bool privateNetwork = false;  // new network namespace with sysfs remounted (only lo)
    std::optional<uid_t> runAsUid;
    std::optional<gid_t> runAsGid;
    std::vector<std::string> extraEnv;  // NAME=VALUE
    std::optional<rlimit> openFileLimit;  // RLIMIT_NOFILE of the child
    std::string program;                // empty: the built daemon
};

struct ExitInfo {
    bool exited = false;   // exited normally
    int status = -1;       // exit code when exited
    int signal = 0;        // terminating signal otherwise
    bool timedOut = false;
};

class DaemonProcess {
public:
    explicit DaemonProcess(DaemonSpec spec);
    ~DaemonProcess();  // kills a child still running
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig);
    ExitInfo wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    std::string stdoutText() const;
    std::string stderrText() const;
    // Polls stdout until it holds the text; false after the timeout.
    bool waitForStdout(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    bool waitForFile(const std::string& path, const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

private:
    std::string outPath_;
    std::string errPath_;
    std::string dir_;
    pid_t pid_ = -1;
    std::optional<ExitInfo> exit_;
};

// Convenience: run to completion.
ExitInfo runDaemon(DaemonSpec spec, std::string* out = nullptr, std::string* err = nullptr,
                   std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace tavlink::test
