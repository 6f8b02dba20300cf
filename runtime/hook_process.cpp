/*
 * Runs hook commands through the shell as child processes. spawnShell builds the environment, argv
 * and umask before it forks, so the child makes only async-signal-safe calls until exec. In the
 * child, execShell resets signal dispositions and the signal mask, closes inherited descriptors
 * and execs the shell. A close-on-exec pipe carries the child's errno back when exec fails, so the
 * parent learns of that failure before returning and reaps the child itself. runShellCommand waits
 * for the child at once, while startShellReader returns the pid and the read end of an output pipe
 * for the caller to wait on, poll or kill.
 */
#include "runtime/hook_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "runtime/startup_umask.h"
#include "runtime/unique_fd.h"

extern char** environ;

namespace tavlink {
namespace {

constexpr const char* kSystemShell = "/bin/sh";

// Function-local statics, so they exist on first call whatever the order of static initialisation.
std::mutex& shellLock() {
    static std::mutex lock;
    return lock;
}
std::string& shellOverride() {
    static std::string path;
    return path;
}

// Returns a copy taken under the lock, so a concurrent setHookShellForTesting never changes a
// string a spawn is still using.
std::string shellPath() {
    std::lock_guard<std::mutex> guard(shellLock());
    return shellOverride().empty() ? std::string(kSystemShell) : shellOverride();
}

// An inherited entry is dropped when any extra entry shares its "NAME=" prefix, and every extra
// entry is then appended. Comparing through the '=' keeps HOME=/tmp from replacing HOMEDIR=x.
// Example: environ PATH=/bin, HOME=/root with extra HOME=/tmp gives PATH=/bin, HOME=/tmp. An extra
// entry without '=' replaces nothing but is still appended.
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
    // Covers 3 up to keep-1; when close_range fails, each descriptor is closed one at a time. When
    // keep is 3 or less, nothing below it is closed here.
    if (keep > 3 && ::close_range(3, static_cast<unsigned>(keep - 1), 0) != 0) {
        for (int fd = 3; fd < keep; ++fd) ::close(fd);
    }
    if (::close_range(static_cast<unsigned>(keep + 1), ~0U, 0) != 0) {
        rlimit limit{};
        // Upper bound for the fallback loop: the soft descriptor limit, or 65536 when that limit
        // is unlimited or cannot be read.
        rlim_t top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 65536;
        for (rlim_t fd = static_cast<rlim_t>(keep + 1); fd < top; ++fd) ::close(static_cast<int>(fd));
    }
}

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void execShell(const char* shell, char* const* argv, char* const* envp, mode_t mask, int reportFd) {
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    // Handlers are reset by exec itself; what the daemon ignores (SIGPIPE) is not.
    for (int sig = 1; sig < NSIG; ++sig) {
        // The dispositions of SIGKILL and SIGSTOP cannot be changed.
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &byDefault, nullptr);
    }
    // The signal mask survives both fork and exec, so it is emptied here or the shell would start
    // with the daemon's blocked signals.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Runs after the dup2 calls in spawnShell, so 0 and 1 already hold the child's streams.
    // reportFd stays open and is closed by exec through its close-on-exec flag.
    closeInherited(reportFd);
    ::umask(mask);
    ::execve(shell, argv, envp);
    // Reached only when execve failed. The parent reads the errno as exactly sizeof(int) bytes,
    // and _exit skips the exit handlers and stdio buffers copied from the daemon.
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

namespace {

// Where a spawned shell's standard input and output go; -1 keeps the daemon's.
struct ChildStreams {
    int input = -1;
    int output = -1;
    bool ownGroup = false;
};

struct Spawned {
    pid_t pid = -1;
    int error = 0;  // fork failed, or the exec failed (the child is reaped then)
};

Spawned spawnShell(const std::string& text, const std::vector<std::string>& extraEnvironment, ChildStreams streams) {
    Spawned spawned;
    // Everything is allocated before fork. argv and envp point into strings owned by this frame,
    // which the child still sees after fork.
    std::string shell = shellPath();
    std::vector<std::string> environment = childEnvironment(extraEnvironment);
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    // The command is copied because argv needs non-const char pointers.
    std::string arg0 = "sh", dashC = "-c", command = text;
    char* argv[] = {arg0.data(), dashC.data(), command.data(), nullptr};
    const mode_t mask = commandUmask();

    // The child reports a failed exec through this pipe; close-on-exec ends it unread otherwise.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        spawned.error = errno;
        return spawned;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        if (streams.ownGroup) ::setpgid(0, 0);
        // dup2 onto 0 and 1 makes copies without close-on-exec, so the shell keeps them across
        // exec while the originals close.
        if (streams.input >= 0) ::dup2(streams.input, 0);
        if (streams.output >= 0) ::dup2(streams.output, 1);
        // dup2 onto itself keeps close-on-exec.
        if (streams.input == 0) ::fcntl(0, F_SETFD, 0);
        if (streams.output == 1) ::fcntl(1, F_SETFD, 0);
        execShell(shell.c_str(), argv, envp.data(), mask, report[1]);
    }
    // Saved before close can overwrite errno.
    int forkError = errno;
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        spawned.error = forkError;
        return spawned;
    }
    // Either side may win the race; the second call fails harmlessly.
    if (streams.ownGroup) ::setpgid(pid, pid);
    // Returns 0 bytes after a successful exec and a whole int after a failed one. Any result other
    // than a whole int leaves the child treated as started.
    int execError = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &execError, sizeof(execError));
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof(execError))) {
        // The child has already exited with 127. Reaping it here leaves no zombie, and the caller
        // gets pid -1 with the exec errno.
        waitShellChild(pid);
        spawned.error = execError;
        return spawned;
    }
    spawned.pid = pid;
    return spawned;
}

}  // namespace

int waitShellChild(pid_t pid, int* error) {
    int status = 0;
    pid_t waited;
    // Cleared so that a wait that succeeds on its first try reports 0.
    errno = 0;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (error) *error = errno;
    // Lost child (SIGCHLD ignored elsewhere): nothing says it succeeded.
    return waited < 0 ? 0xff00 : status;
}

// Polls with WNOWAIT, so an ended child stays unreaped for waitShellChild. Sleeps start at 1 ms
// and double up to 50 ms, never past the deadline. Example: a 100 ms limit sleeps 1, 2, 4, 8, 16
// and 32 ms, then the 37 ms left.
bool waitShellChildEnded(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        siginfo_t info{};
        // With WNOHANG, si_pid stays 0 while the child runs, which is why info is zeroed on each
        // pass.
        int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (rc < 0 && errno == EINTR) continue;
        // A child that cannot be waited for is not going to end later.
        if (rc < 0 || info.si_pid == pid) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

// Only spaces and tabs count as blank; an empty string counts as empty too.
bool isEmptyCommand(std::string_view text) { return text.find_first_not_of(" \t") == std::string_view::npos; }

ShellResult runShellCommand(const std::string& text, const std::vector<std::string>& extraEnvironment) {
    ShellResult result;
    // Reported as started with status 0, which reads as exit 0.
    if (isEmptyCommand(text)) {
        result.started = true;
        return result;
    }
    Spawned spawned = spawnShell(text, extraEnvironment, {});
    if (spawned.pid < 0) {
        result.error = spawned.error;
        // errno is also set, for callers that only check started.
        errno = spawned.error;
        return result;
    }
    result.started = true;
    result.status = waitShellChild(spawned.pid, &result.error);
    return result;
}

// UniqueFd closes whatever was opened on every early return. The child gets /dev/null on 0 and the
// pipe's write end on 1. The parent's write end closes when writeEnd goes out of scope, so the
// reader sees end-of-file once the child and its descendants close theirs.
ShellReader startShellReader(const std::string& text) {
    ShellReader reader;
    int nullInput = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nullInput < 0) {
        reader.error = errno;
        return reader;
    }
    UniqueFd input(nullInput);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        reader.error = errno;
        return reader;
    }
    UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    Spawned spawned = spawnShell(text, {}, ChildStreams{input.get(), writeEnd.get(), true});
    if (spawned.pid < 0) {
        reader.error = spawned.error;
        return reader;
    }
    reader.started = true;
    reader.pid = spawned.pid;
    reader.output = std::move(readEnd);
    return reader;
}

void killShellGroup(pid_t pid) {
    // A negative pid signals the whole group the child leads. A pid of 0 or less is skipped, since
    // kill(0) would hit the daemon's own group and kill(-1) would hit every process.
    if (pid > 0) ::kill(-pid, SIGKILL);
}

}  // namespace tavlink
