/*
 * Starts the daemon, or another program, as a forked child whose stdout and stderr go to files in
 * a fresh temporary directory, and reaps it. The constructor builds the whole argument list in the
 * parent and then forks. The child sets up its process group, namespaces, mounts, working
 * directory, identity, environment and descriptor limit before exec. wait caches the first real
 * exit in exit_; after that, signal does nothing and the destructor only removes the directory,
 * and otherwise the destructor kills the child's whole group and reaps it. The output accessors
 * reread the files on every call.
 */
#include "tests/support/daemon_process.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "tests/support/temp_dir.h"

namespace tavlink::test {
namespace {

// Runs only in the forked child. It writes with a raw write to descriptor 2, which may by then be
// the stderr file, and leaves through _exit so that atexit handlers and stdio buffers from the
// parent do not run. Exit code 127 marks a setup failure before exec.
[[noreturn]] void childFail(const char* what) {
    std::string text = std::string("test child: ") + what + ": " + strerror(errno) + "\n";
    ssize_t ignored = ::write(2, text.data(), text.size());
    (void)ignored;
    _exit(127);
}

}  // namespace

DaemonProcess::DaemonProcess(DaemonSpec spec) {
    char tmpl[] = "/tmp/tavlink-daemon-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    outPath_ = dir_ + "/stdout";
    errPath_ = dir_ + "/stderr";
    std::vector<std::string> argvText;
    if (spec.program.empty()) {
        // TAVLINK_EMULATOR is split on whitespace into leading words, so under emulation the
        // emulator command runs with the daemon path as its argument. An empty setting adds no
        // words.
        std::istringstream emulator(TAVLINK_EMULATOR);
        for (std::string word; emulator >> word;) argvText.push_back(word);
        // A bench measures another build's daemon beside this one's with this set.
        const char* other = std::getenv("TAVLINKD_UNDER_TEST");
        argvText.push_back(other && *other ? other : TAVLINKD_PATH);
    } else {
        argvText.push_back(spec.program);
    }
    // The built daemon's state directory defaults to the build tree, which
    // daemons run side by side would share (and undo each other's host changes through).
    if (spec.program.empty() && std::find(spec.args.begin(), spec.args.end(), "-d") == spec.args.end()) {
        const std::string state = dir_ + "/state";
        std::filesystem::create_directory(state);
        argvText.insert(argvText.end(), {"-d", state});
    }
    argvText.insert(argvText.end(), spec.args.begin(), spec.args.end());

    // Everything the child needs is computed before the fork, and the parent returns at once with
    // pid_ set.
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ > 0) return;

    // Child.
    sigset_t none;
    sigemptyset(&none);
    // A forked child keeps the forking thread's signal mask, and exec keeps it too, so the mask is
    // cleared here and the daemon starts with no signals blocked.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0) childFail("open output");
    // Descriptor 0 becomes /dev/null, and descriptors 1 and 2 become the output files.
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Making the child the leader of a new process group lets the destructor's kill(-pid_) reach
    // every process in that group.
    setpgid(0, 0);
    if (!spec.bindMounts.empty() || spec.privateNetwork) {
        int flags = CLONE_NEWNS | (spec.privateNetwork ? CLONE_NEWNET : 0);
        if (unshare(flags) != 0) childFail("unshare");
        // Marking all mounts private keeps the bind mounts and the sysfs change below from
        // propagating to the parent's mount namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) childFail("make-private");
        if (spec.privateNetwork) {
            // The cgroup mounts go along, so the daemon still finds its own limit.
            const int cgroups = open_tree(AT_FDCWD, "/sys/fs/cgroup", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE);
            umount2("/sys", MNT_DETACH);
            if (mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) childFail("mount sysfs");
            if (cgroups >= 0) {
                move_mount(cgroups, "", AT_FDCWD, "/sys/fs/cgroup", MOVE_MOUNT_F_EMPTY_PATH);
                close(cgroups);
            }
        }
        for (const auto& [source, target] : spec.bindMounts) {
            if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
                childFail(("bind " + source + " " + target).c_str());
            }
        }
    }
    if (!spec.workDir.empty() && chdir(spec.workDir.c_str()) != 0) childFail("chdir");
    if (spec.runAsGid) {
        // Supplementary groups are dropped and the gid is set while the child still has the rights
        // to do so, before setuid gives them up.
        if (setgroups(0, nullptr) != 0 || setgid(*spec.runAsGid) != 0) childFail("setgid");
    }
    if (spec.runAsUid && setuid(*spec.runAsUid) != 0) childFail("setuid");
    // putenv keeps the pointer it is given, so each string is copied to heap memory that lives
    // until exec.
    for (const auto& env : spec.extraEnv) putenv(strdup(env.c_str()));
    if (spec.openFileLimit && setrlimit(RLIMIT_NOFILE, &*spec.openFileLimit) != 0) childFail("setrlimit");
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    // execv takes the path as given, with no PATH search, and returns only on failure.
    execv(argv[0], argv.data());
    childFail("exec");
}

DaemonProcess::~DaemonProcess() {
    // Both the group and the child are killed, and waitpid reaps the child. A timed-out wait
    // leaves exit_ empty, so this path still runs in that case.
    if (pid_ > 0 && !exit_) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
    }
    std::error_code ignored;
    // Removal errors are ignored so that the destructor never throws.
    std::filesystem::remove_all(dir_, ignored);
}

void DaemonProcess::signal(int sig) {
    // Once the exit is recorded the pid may belong to another process, so no signal is sent.
    if (pid_ > 0 && !exit_) ::kill(pid_, sig);
}

// Polls with WNOHANG every 20 ms. Only an exit is cached. A timeout returns timedOut and leaves
// the child running, so wait can be called again. For a child killed by a signal, exited is false,
// status is -1 and signal holds the signal number.
ExitInfo DaemonProcess::wait(std::chrono::milliseconds timeout) {
    if (exit_) return *exit_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            ExitInfo info;
            info.exited = WIFEXITED(status);
            info.status = info.exited ? WEXITSTATUS(status) : -1;
            info.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            exit_ = info;
            return info;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ExitInfo info;
            info.timedOut = true;
            return info;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string DaemonProcess::stdoutText() const { return readFile(outPath_); }
std::string DaemonProcess::stderrText() const { return readFile(errPath_); }

bool DaemonProcess::waitForStdout(const std::string& text, std::chrono::milliseconds timeout) const {
    return waitForFile(outPath_, text, timeout);
}

bool DaemonProcess::waitForFile(const std::string& path, const std::string& text,
                                std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The whole file is reread every 25 ms. The read after the loop means a zero or expired
    // timeout still checks once.
    while (std::chrono::steady_clock::now() < deadline) {
        if (readFile(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return readFile(path).find(text) != std::string::npos;
}

// The process object is destroyed at return, which kills a child still running after a timeout, so
// the output is copied out first.
ExitInfo runDaemon(DaemonSpec spec, std::string* out, std::string* err, std::chrono::milliseconds timeout) {
    DaemonProcess process(std::move(spec));
    ExitInfo info = process.wait(timeout);
    if (out) *out = process.stdoutText();
    if (err) *err = process.stderrText();
    return info;
}

}  // namespace tavlink::test
