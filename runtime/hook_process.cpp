#include "runtime/hook_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

extern char** environ;

namespace tavlink {
namespace {

constexpr const char* kSystemShell = "/bin/sh";

std::mutex& shellLock() {
    static std::mutex lock;
    return lock;
}
std::string& shellOverride() {
    static std::string path;
    return path;
}

std::string shellPath() {
    std::lock_guard<std::mutex> guard(shellLock());
    return shellOverride().empty() ? std::string(kSystemShell) : shellOverride();
}

std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> entries;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        for (const auto& added : extra) {
            std::size_t eq = added.find('=');
            if (eq != std::string::npos && entry.substr(0, eq + 1) == std::string_view(added).substr(0, eq + 1))
                replaced = true;
        }
        if (!replaced) entries.emplace_back(entry);
    }
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
}

// Closes every descriptor from 3 up except keep. Async-signal-safe.
void closeInherited(int keep) {
    if (keep > 3 && ::close_range(3, static_cast<unsigned>(keep - 1), 0) != 0) {
        for (int fd = 3; fd < keep; ++fd) ::close(fd);
    }
    if (::close_range(static_cast<unsigned>(keep + 1), ~0U, 0) != 0) {
        rlimit limit{};
        rlim_t top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 65536;
        for (rlim_t fd = static_cast<rlim_t>(keep + 1); fd < top; ++fd) ::close(static_cast<int>(fd));
    }
}

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void execShell(const char* shell, char* const* argv, char* const* envp, int reportFd) {
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    // Handlers are reset by exec itself; what the daemon ignores (SIGPIPE) is not.
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &byDefault, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    closeInherited(reportFd);
    // In the background the daemon's own mask is 0; what a hook creates is not for every user to change.
    ::umask(022);
    ::execve(shell, argv, envp);
    int error = errno;
    ssize_t ignored = ::write(reportFd, &error, sizeof(error));
    (void)ignored;
    ::_exit(127);
}

}  // namespace

void setHookShellForTesting(std::string path) {
    std::lock_guard<std::mutex> guard(shellLock());
    shellOverride() = std::move(path);
}

ShellResult runShellCommand(const std::string& text, const std::vector<std::string>& extraEnvironment) {
    ShellResult result;
    std::string shell = shellPath();
    std::vector<std::string> environment = childEnvironment(extraEnvironment);
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string arg0 = "sh", dashC = "-c", command = text;
    char* argv[] = {arg0.data(), dashC.data(), command.data(), nullptr};

    // The child reports a failed exec through this pipe; close-on-exec ends it unread otherwise.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        result.error = errno;
        return result;
    }
    pid_t pid = ::fork();
    if (pid == 0) execShell(shell.c_str(), argv, envp.data(), report[1]);
    int forkError = errno;
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        result.error = forkError;
        return result;
    }
    int execError = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &execError, sizeof(execError));
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    int status = 0;
    pid_t waited;
    if (got == static_cast<ssize_t>(sizeof(execError))) {
        do {
            waited = ::waitpid(pid, &status, 0);
        } while (waited < 0 && errno == EINTR);
        result.error = execError;
        errno = execError;
        return result;
    }
    result.started = true;
    errno = 0;
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) {
        // Lost child (SIGCHLD ignored elsewhere): nothing says it succeeded.
        result.error = errno;
        result.status = 0xff00;  // counts as exit 255
        return result;
    }
    result.error = errno;
    result.status = status;
    return result;
}

}  // namespace tavlink
