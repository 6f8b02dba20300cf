// The hook child starts clean of what the daemon set up for itself.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "runtime/hook_process.h"
#include "runtime/startup_umask.h"
#include "tests/runtime/hook_fixture.h"

namespace tavlink::test {
namespace {

class HookProcessTest : public HookTest {};

// Returns a /proc status field's value with leading blanks and tabs removed, or an empty string
// when the field is absent. For "SigBlk:\t0000000000000000\n" it gives the sixteen zeros; with no
// newline after the field, substr stops at the end of the text.
std::string statusLine(const std::string& status, const std::string& name) {
    std::size_t at = status.find(name + ":");
    if (at == std::string::npos) return "";
    std::size_t end = status.find('\n', at);
    std::string line = status.substr(at + name.size() + 1, end - at - name.size() - 1);
    line.erase(0, line.find_first_not_of(" \t"));
    return line;
}

// Each case sets the mask as if the daemon had just started, lets rememberStartupUmask capture it,
// and for -b also calls settleUmaskForBackground. touch creates with mode 0666, so the file gets
// 0666 without the mask's bits, e.g. 027 gives 0640.
TEST_F(HookProcessTest, ChildStartsWithTheMaskTheDaemonWasStartedWith) {
    struct Case {
        mode_t started;
        bool background;
        const char* mask;
        mode_t fileMode;
    } cases[] = {
        {077, false, "0077\n", 0600},  // a service manager's UMask=0077
        {027, false, "0027\n", 0640},
        {022, false, "0022\n", 0644},
        {0, false, "0000\n", 0666},   // asked for by whoever started it
        {077, true, "0077\n", 0600},  // -b keeps what the administrator set
        {027, true, "0027\n", 0640},
        {0, true, "0022\n", 0644},  // only an unset mask becomes 022
    };
    // The runner's own mask is restored after the loop and remembered again, so later tests see it
    // as the startup mask.
    const mode_t previous = ::umask(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "started with " << std::oct << c.started << (c.background ? ", -b" : ""));
        ::umask(c.started);
        rememberStartupUmask();
        if (c.background) settleUmaskForBackground();
        // The daemon's own files get the same mask as its commands.
        const mode_t own = ::umask(0);
        ::umask(own);
        // Base-8 strtol turns the expected text "0027\n" into 027, stopping at the newline.
        EXPECT_EQ(own, static_cast<mode_t>(std::strtol(c.mask, nullptr, 8)));
        ::unlink(dir.file("made").c_str());
        // made is unlinked before each case, so touch creates it anew under this mask instead of
        // keeping an earlier case's mode.
        ShellResult run = runShellCommand(inDir("umask > @DIR@/mask; touch @DIR@/made"));
        ASSERT_TRUE(run.started);
        EXPECT_EQ(readFile(dir.file("mask")), c.mask);
        struct stat made {};
        ASSERT_EQ(::stat(dir.file("made").c_str(), &made), 0);
        EXPECT_EQ(made.st_mode & 0777, c.fileMode);
    }
    ::umask(previous);
    rememberStartupUmask();
}

// Blocked masks and ignored dispositions both survive exec, while caught handlers do not, so
// blocking SIGINT and SIGTERM and ignoring SIGPIPE and SIGHUP here tests that the launcher resets
// them for the child.
TEST_F(HookProcessTest, ChildHasDefaultSignalMaskAndDispositions) {
    sigset_t stop, previous;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop, &previous), 0);
    struct sigaction ignore {}, oldPipe {}, oldHup {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &oldPipe);
    sigaction(SIGHUP, &ignore, &oldHup);

    ShellResult run = runShellCommand(inDir("cat /proc/self/status > @DIR@/status"));

    // Restored before the asserts, so a failed assert does not leave the signals blocked or
    // ignored for later tests.
    sigaction(SIGPIPE, &oldPipe, nullptr);
    sigaction(SIGHUP, &oldHup, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ASSERT_TRUE(run.started);
    std::string status = readFile(dir.file("status"));
    EXPECT_EQ(statusLine(status, "SigBlk"), "0000000000000000");
    EXPECT_EQ(statusLine(status, "SigIgn"), "0000000000000000");
}

// The parent blocks SIGTERM, yet the shell's kill of itself must end it by that signal before it
// reaches exit 0.
TEST_F(HookProcessTest, StopSignalEndsTheChild) {
    sigset_t stop, previous;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop, &previous), 0);
    ShellResult run = runShellCommand("kill -TERM $$; exit 0");
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ASSERT_TRUE(run.started);
    EXPECT_TRUE(WIFSIGNALED(run.status));
    EXPECT_EQ(WTERMSIG(run.status), SIGTERM);
}

// fd 57 is inheritable; exit 3 means it reached the child, exit 4 means stderr was closed too, so
// only 0 passes.
TEST_F(HookProcessTest, NoDescriptorBeyondTheStandardThreeIsInherited) {
    int fd = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::dup2(fd, 57), 57);
    ShellResult run = runShellCommand("[ -e /proc/$$/fd/57 ] && exit 3; [ -e /proc/$$/fd/2 ] || exit 4; exit 0");
    ::close(57);
    ::close(fd);
    ASSERT_TRUE(run.started);
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
}

// Reads until end of file, retrying after EINTR; any other error stops it and returns what was
// read so far.
std::string readAll(int fd) {
    std::string text;
    char chunk[4096];
    for (ssize_t got; (got = ::read(fd, chunk, sizeof(chunk))) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        text.append(chunk, static_cast<std::size_t>(got));
    }
    return text;
}

// Each echo reports one property: "inherited" would show fd 57 leaked, while null-input and
// own-group show stdin is /dev/null and the shell leads its own process group.
TEST_F(HookProcessTest, ReaderGetsTheOutputOfAClearedChildInItsOwnGroup) {
    int fd = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::dup2(fd, 57), 57);
    ShellReader reader = startShellReader(
        "[ -e /proc/$$/fd/57 ] && echo inherited; [ \"$(readlink /proc/$$/fd/0)\" = /dev/null ] && echo null-input; "
        "[ \"$(ps -o pgid= -p $$ | tr -d ' ')\" = $$ ] && echo own-group; printf end");
    ::close(57);
    ::close(fd);
    ASSERT_TRUE(reader.started) << reader.error;
    std::string output = readAll(reader.output.get());
    // The child is waited for only after its output is read to end of file, so it cannot block on
    // a full pipe first.
    int status = waitShellChild(reader.pid);
    EXPECT_EQ(output, "null-input\nown-group\nend");
    EXPECT_TRUE(WIFEXITED(status));

    // Killing the group reaches what the shell started in the background.
    reader = startShellReader("sleep 600 & echo $!; wait");
    ASSERT_TRUE(reader.started);
    char line[32] = {};
    ASSERT_GT(::read(reader.output.get(), line, sizeof(line) - 1), 0);
    killShellGroup(reader.pid);
    status = waitShellChild(reader.pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    // End of file: the sleeper, which holds the pipe too, is gone as well.
    EXPECT_EQ(readAll(reader.output.get()), "");
}

// A given entry replaces an inherited variable of the same name, a new one keeps its spaces, and
// HOME passes through as inherited.
TEST_F(HookProcessTest, EnvironmentEntriesAreAddedAndReplaced) {
    ASSERT_EQ(setenv("TAVLINK_HOOK_TEST", "old", 1), 0);
    ShellResult run = runShellCommand(inDir("printf '%s|%s|%s' \"$TAVLINK_HOOK_TEST\" \"$EXTRA\" \"$HOME\" > @DIR@/out"),
                                      {"TAVLINK_HOOK_TEST=new", "EXTRA=x y"});
    // Unset before the asserts, so a failure leaves nothing for later tests.
    unsetenv("TAVLINK_HOOK_TEST");
    ASSERT_TRUE(run.started);
    EXPECT_EQ(readFile(dir.file("out")), std::string("new|x y|") + (getenv("HOME") ? getenv("HOME") : ""));
}

// A shell path to a missing file gives started false with ENOENT, not a child that exits with an
// error.
TEST_F(HookProcessTest, MissingShellIsReportedAsNotStarted) {
    setHookShellForTesting(dir.file("no-such-shell"));
    ShellResult run = runShellCommand("exit 1");
    EXPECT_FALSE(run.started);
    EXPECT_EQ(run.error, ENOENT);
}

}  // namespace
}  // namespace tavlink::test
