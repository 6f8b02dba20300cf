// The built daemon as a child process: options, exit statuses, signals, daemonising.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/daemon_process.h"
#include "tests/support/temp_dir.h"

namespace tavlink::test {
namespace {

using namespace std::chrono_literals;

// The exact stdout expected for -h and after every option error, the closing blank line included.
const char* const kUsage =
    "tavlinkd v4.7.7\n"
    "Tavrel USB Server for Nimbrel (Optimized build)\n"
    "Use USB Devices over the network\n"
    "Copyright (c) the Tavrel USB Server developers. All rights reserved.\n"
    "See the README shipped with this server for documentation.\n"
    "\n"
    "usage: tavlinkd [-bhliqnu] [-c <configuration file>] [-r <log file>]\n"
    "\n"
    "options:\n"
    "   -b run as daemon in the background\n"
    "   -c configuration file\n"
    "   -h display this usage\n"
    "   -l display license text\n"
    "   -i prefer ipv6 (dual/stack)\n"
    "   -r log to file instead of syslog\n"
    "\n";

// The first log line of any run that logs; tests look for it with find.
const char* const kBanner = ">>> Starting Tavrel USB Server v4.7.7 (Built: Mar 26 2025, 07:42:34)<<<";
// Printed once the server has started; the run tests wait for it before they send a signal.
const char* const kRunning = "Tavrel USB Server is running...press CTRL-C to stop\n";

// A /sys of our own (network interface, USB control files) mounted over the
// real one in the daemon's private mount namespace.
struct FakeSys {
    TempDir dir;
    std::string root() const { return dir.file("sys"); }
    // The eth0 address is what lets the daemon find a hardware id; without it startup ends with
    // status 9. The two USB files hold values the daemon reads and may rewrite.
    explicit FakeSys(bool withInterface = true) {
        if (withInterface) writeFile(dir.file("sys/class/net/eth0/address"), "02:11:22:33:44:55\n");
        writeFile(dir.file("sys/bus/usb/drivers_autoprobe"), "1\n");
        writeFile(dir.file("sys/module/usbcore/parameters/usbfs_memory_mb"), "16\n");
    }
    std::string file(const std::string& relative) const { return dir.file("sys/" + relative); }
};

DaemonSpec spec(std::vector<std::string> args) {
    DaemonSpec s;
    s.args = std::move(args);
    return s;
}

// A daemon that sees the fake tree as /sys and, unless told otherwise, has a listener port of its own.
DaemonSpec specOnSys(const FakeSys& sys, std::vector<std::string> args, bool privateNetwork = true) {
    DaemonSpec s = spec(std::move(args));
    // The fake tree is bind-mounted over /sys, so the daemon's writes land in the test's files.
    s.bindMounts = {{sys.root(), "/sys"}};
    s.privateNetwork = privateNetwork;
    return s;
}

TEST(DaemonCli, HelpPrintsUsageByteForByte) {
    std::string out, err;
    // runDaemon runs the daemon to its end and collects what it wrote to stdout and stderr.
    ExitInfo info = runDaemon(spec({"-h"}), &out, &err);
    ASSERT_TRUE(info.exited);
    EXPECT_EQ(0, info.status);
    EXPECT_EQ(kUsage, out);
}

TEST(DaemonCli, HelpAndOptionErrorsStillLogBannerAndShutdown) {
    std::string out, err;
    // With "-r stdout" the log shares stdout with the usage text, so the banner and the shutdown
    // line appear even for -h.
    ExitInfo info = runDaemon(spec({"-r", "stdout", "-h"}), &out, &err);
    EXPECT_EQ(0, info.status);
    EXPECT_NE(std::string::npos, out.find(kUsage));
    EXPECT_NE(std::string::npos, out.find(kBanner));
    EXPECT_NE(std::string::npos, out.find(">>> Shutdown <<<"));
}

TEST(DaemonCli, OptionErrorsEndWithSix) {
    struct Case {
        std::vector<std::string> args;
        std::string stderrText;
    };
    // Each option error prints a message to stderr, then the usage to stdout, and ends with status
    // 6. A log file that cannot be opened reports errno and its text.
    const Case cases[] = {
        {{"-x"}, "ERROR, Unrecognized option: -x\n\n"},
        {{"-q"}, "ERROR, Unrecognized option: -q\n\n"},
        {{"-c"}, "ERROR, Option -c requires an operand\n\n"},
        {{"-r"}, "ERROR, Option -r requires an operand\n\n"},
        {{"-r", "/nonexistent-dir/x.log"},
         "ERROR, Cannot write to log file /nonexistent-dir/x.log, error 2 (No such file or directory)\n\n"},
    };
    for (const auto& c : cases) {
        std::string out, err;
        ExitInfo info = runDaemon(spec(c.args), &out, &err);
        ASSERT_TRUE(info.exited) << c.args[0];
        EXPECT_EQ(6, info.status) << c.args[0];
        EXPECT_EQ(c.stderrText, err) << c.args[0];
        EXPECT_EQ(kUsage, out) << c.args[0];
    }
}

TEST(DaemonCli, LicencePrintsOnlyTheTermsAndStops) {
    std::string out, err;
    // -l is handled before -x is reached: only the licence text is printed, ending in a newline,
    // with nothing on stderr and status 0.
    ExitInfo info = runDaemon(spec({"-l", "-x"}), &out, &err);
    EXPECT_EQ(0, info.status);
    EXPECT_NE(std::string::npos, out.find("LZ4"));
    EXPECT_NE(std::string::npos, out.find("mbed TLS"));
    EXPECT_EQ(std::string::npos, out.find("usage:"));
    EXPECT_EQ('\n', out.back());
    EXPECT_EQ("", err);
}

TEST(DaemonCli, ExitAtOnceReadsNoConfiguration) {
    TempDir dir;
    std::string config = dir.file("config.ini");
    writeFile(config, "x");
    chmod(dir.path().c_str(), 0);  // would be unreadable for anyone but root; -u never looks
    std::string out, err;
    // Status 0 and the absence of any "configuration" message show that -u exits before the
    // unreadable file is touched.
    ExitInfo info = runDaemon(spec({"-r", "stdout", "-u", "-c", config, "-s", "-o"}), &out, &err);
    chmod(dir.path().c_str(), 0700);
    EXPECT_EQ(0, info.status);
    EXPECT_NE(std::string::npos, out.find(kBanner));
    EXPECT_NE(std::string::npos, out.find(">>> Shutdown <<<"));
    EXPECT_EQ(std::string::npos, out.find("configuration"));
}

TEST(DaemonCli, OptionsStopAtTheFirstNonOption) {
    std::string out, err;
    // "operand" ends option parsing, so the unknown -x after it is never seen and stderr stays
    // empty.
    ExitInfo info = runDaemon(spec({"-r", "stdout", "-u", "operand", "-x"}), &out, &err);
    EXPECT_EQ(0, info.status);
    EXPECT_EQ("", err);
}

TEST(DaemonCli, LogDestinations) {
    TempDir dir;
    std::string out, err;
    // "-r stderr" moves the log to stderr and leaves stdout empty.
    runDaemon(spec({"-r", "stderr", "-u"}), &out, &err);
    EXPECT_NE(std::string::npos, err.find(kBanner));
    EXPECT_EQ("", out);

    // "./name" is relative to the working directory.
    DaemonSpec relative = spec({"-r", "./here.log", "-u"});
    relative.workDir = dir.path();
    EXPECT_EQ(0, runDaemon(relative).status);
    EXPECT_NE(std::string::npos, readFile(dir.file("here.log")).find(kBanner));

    // A bare name lies beside the executable, not in the working directory.
    std::string name = "tavlink-test-" + std::to_string(getpid()) + ".log";
    std::string besideExe = std::filesystem::path(TAVLINKD_PATH).parent_path() / name;
    DaemonSpec bare = spec({"-r", name, "-u"});
    bare.workDir = dir.path();
    EXPECT_EQ(0, runDaemon(bare).status);
    EXPECT_FALSE(fileExists(dir.file(name)));
    EXPECT_NE(std::string::npos, readFile(besideExe).find(kBanner));
    // Appends, never truncates.
    EXPECT_EQ(0, runDaemon(bare).status);
    std::string twice = readFile(besideExe);
    // Two banners at different offsets mean the second run appended to the file.
    EXPECT_NE(twice.find(kBanner), twice.rfind(kBanner));
    // Removed by hand, as the file sits beside the executable and not in the temporary directory.
    std::filesystem::remove(besideExe);
}

// The log shows client addresses, ids and certificate subjects: a file the
// daemon creates is root's alone, one the administrator made keeps its mode.
TEST(DaemonCli, LogFileCreatedIs0600AndAnExistingOneKeepsItsMode) {
    TempDir dir;
    const std::string created = dir.file("new.log");
    EXPECT_EQ(0, runDaemon(spec({"-r", created, "-u"})).status);
    struct stat info {};
    ASSERT_EQ(0, stat(created.c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 07777);
    const std::string existing = dir.file("shared.log");
    writeFile(existing, "earlier\n");
    ASSERT_EQ(0, chmod(existing.c_str(), 0640));
    EXPECT_EQ(0, runDaemon(spec({"-r", existing, "-u"})).status);
    ASSERT_EQ(0, stat(existing.c_str(), &info));
    EXPECT_EQ(0640u, info.st_mode & 07777);
    // The earlier text is still at offset 0, so the file was appended to, not truncated.
    EXPECT_EQ(0u, readFile(existing).find("earlier\n"));
    EXPECT_NE(std::string::npos, readFile(existing).find(kBanner));
}

TEST(DaemonCli, UnreadableConfigurationEndsWithOne) {
    TempDir dir;
    std::string out, err;
    // A directory where the file should be: it exists but cannot be read as one.
    ExitInfo info = runDaemon(spec({"-r", "stdout", "-c", dir.path()}), &out, &err);
    EXPECT_EQ(1, info.status);
    // The message is expected without a trailing newline.
    EXPECT_EQ("Failed to load configuration", err);
}

TEST(DaemonCli, UnprivilegedUserWithoutUsableNodesEndsWithTwo) {
    struct stat node {};
    // If this node is open to everyone, an unprivileged user could use it and the expected failure
    // would not happen.
    if (stat("/dev/bus/usb/001/001", &node) == 0 && (node.st_mode & 0006) == 0006) {
        GTEST_SKIP() << "this host's first USB node is open to everyone";
    }
    TempDir dir;
    // 0755 lets the unprivileged user reach the configuration path inside the directory.
    chmod(dir.path().c_str(), 0755);
    DaemonSpec s = spec({"-c", dir.file("config.ini")});
    s.runAsUid = 65534;
    s.runAsGid = 65534;
    std::string out, err;
    ExitInfo info = runDaemon(s, &out, &err);
    EXPECT_EQ(2, info.status);
    EXPECT_EQ("Permission denied, did you run with sudo?\n", err);
}

TEST(DaemonCli, NoHardwareIdEndsWithNine) {
    TempDir dir;
    DaemonSpec s = spec({"-r", "stdout", "-c", dir.file("config.ini")});
    s.privateNetwork = true;  // only lo: no interface gives an id
    std::string out, err;
    ExitInfo info = runDaemon(s, &out, &err);
    EXPECT_EQ(9, info.status);
    // As with the configuration failure, stderr carries the bare message with no newline, while
    // the log line has the "LOG_ERR" level prefix.
    EXPECT_EQ("Failed to load serial number", err);
    EXPECT_NE(std::string::npos, out.find("LOG_ERR     Failed to load serial number"));
    EXPECT_NE(std::string::npos, out.find(">>> Shutdown <<<"));
}

TEST(DaemonRun, SigtermStopsInOrderAndSettingsAreApplied) {
    FakeSys sys;
    TempDir dir;
    writeFile(dir.file("config.ini"), "AutoAttachToKernel=0\nUseAVAHI=0\n");
    DaemonSpec s = specOnSys(sys, {"-r", "stdout", "-c", dir.file("config.ini")});
    DaemonProcess daemon(s);
    ASSERT_TRUE(daemon.waitForStdout(kRunning)) << daemon.stdoutText() << daemon.stderrText();
    // AutoAttachToKernel=0 makes the daemon write 0 to autoprobe at startup, and the usbfs memory
    // limit goes from 16 to 64.
    EXPECT_EQ("0", readFile(sys.file("bus/usb/drivers_autoprobe")));
    EXPECT_EQ("64", readFile(sys.file("module/usbcore/parameters/usbfs_memory_mb")));
    daemon.signal(SIGTERM);
    ExitInfo info = daemon.wait();
    ASSERT_TRUE(info.exited);
    EXPECT_EQ(0, info.status);
    std::string out = daemon.stdoutText();
    std::size_t running = out.find(kRunning);
    std::size_t stopping = out.find("Stopping...\n");
    std::size_t shutdown = out.find(">>> Shutdown <<<");
    ASSERT_NE(std::string::npos, running);
    ASSERT_NE(std::string::npos, stopping);
    ASSERT_NE(std::string::npos, shutdown);
    // The running message comes first, then "Stopping...", then the shutdown line.
    EXPECT_LT(running, stopping);
    EXPECT_LT(stopping, shutdown);
    EXPECT_EQ("1", readFile(sys.file("bus/usb/drivers_autoprobe")));  // written back
}

TEST(DaemonRun, DefaultAutoAttachLeavesAutoprobeAlone) {
    FakeSys sys;
    TempDir dir;
    DaemonSpec s = specOnSys(sys, {"-r", "stdout", "-c", dir.file("config.ini")});
    // A non-numeric value that stays unchanged shows the default setting neither rewrites nor
    // restores autoprobe.
    writeFile(sys.file("bus/usb/drivers_autoprobe"), "Z");
    DaemonProcess daemon(s);
    ASSERT_TRUE(daemon.waitForStdout(kRunning)) << daemon.stdoutText();
    daemon.signal(SIGINT);
    EXPECT_EQ(0, daemon.wait().status);
    EXPECT_EQ("Z", readFile(sys.file("bus/usb/drivers_autoprobe")));
}

TEST(DaemonRun, FailedAutoprobeSwitchEndsWithFive) {
    FakeSys sys;
    // Without the autoprobe file, turning auto-attach off fails with errno 2 and the daemon exits
    // with status 5.
    std::filesystem::remove(sys.file("bus/usb/drivers_autoprobe"));
    TempDir dir;
    writeFile(dir.file("config.ini"), "AutoAttachToKernel=0\n");
    DaemonSpec s = specOnSys(sys, {"-r", "stdout", "-c", dir.file("config.ini")}, false);
    std::string out;
    ExitInfo info = runDaemon(s, &out);
    EXPECT_EQ(5, info.status);
    EXPECT_NE(std::string::npos,
              out.find("Error 2 opening auto_probe to obtain the current value. Do you have usb support in your "
                       "kernel?"));
}

TEST(DaemonRun, FatalSignalLogsAndEndsByThatSignal) {
    FakeSys sys;
    TempDir dir;
    DaemonSpec s = specOnSys(sys, {"-r", "stdout", "-c", dir.file("config.ini")});
    DaemonProcess daemon(s);
    ASSERT_TRUE(daemon.waitForStdout(kRunning)) << daemon.stdoutText() << daemon.stderrText();
    daemon.signal(SIGSEGV);
    ExitInfo info = daemon.wait();
    // The daemon re-raises the signal rather than exiting, so the wait status reports SIGSEGV and
    // no exit code.
    EXPECT_FALSE(info.exited);
    EXPECT_EQ(SIGSEGV, info.signal);
    const std::string text =
        "Tavrel 4.7.7 caught signal 11 (Segmentation fault) and must exit. Sorry for the inconvenience, please "
        "contact your system administrator for help";
    EXPECT_NE(std::string::npos, daemon.stderrText().find(text + "\n"));
    EXPECT_NE(std::string::npos, daemon.stdoutText().find("LOG_ERR     " + text));
}

// Scans the numeric entries of /proc (atoi gives 0 for the others) and reads each command line. A
// process matches when its command line holds both the argument and the daemon's path; the last
// match in directory order is returned.
std::optional<pid_t> findProcessWithArgument(const std::string& argument) {
    DIR* proc = opendir("/proc");
    std::optional<pid_t> found;
    while (dirent* entry = readdir(proc)) {
        pid_t pid = atoi(entry->d_name);
        if (pid <= 0) continue;
        std::string cmdline = readFile("/proc/" + std::string(entry->d_name) + "/cmdline");
        if (cmdline.find(argument) != std::string::npos && cmdline.find(TAVLINKD_PATH) != std::string::npos) found = pid;
    }
    closedir(proc);
    return found;
}

TEST(DaemonRun, BackgroundModeDetachesAndStopsOnSigterm) {
    TempDir dir;
    std::string log = dir.file("daemon.log");
    std::string config = dir.file("config.ini");
    FakeSys sys;
    DaemonSpec s = specOnSys(sys, {"-b", "-r", log, "-c", config});
    DaemonProcess parent(s);
    ExitInfo info = parent.wait();
    EXPECT_EQ(0, info.status);
    // The parent returns at once with status 0 and prints nothing; the work goes on in the
    // detached child.
    EXPECT_EQ("", parent.stdoutText());
    // The configuration is loaded before the fork, so the child may still be on its way to setsid.
    ASSERT_TRUE(parent.waitForFile(log, "Creating default configuration"));
    std::optional<pid_t> child;
    // A process whose session id equals its own id is the leader of a new session, which setsid
    // produces.
    auto inOwnSession = [&] { return child && getsid(*child) == *child; };
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!((child = findProcessWithArgument(config)) && inOwnSession()) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(inOwnSession());
    auto cwd = [&] { return std::filesystem::read_symlink("/proc/" + std::to_string(*child) + "/cwd").string(); };
    while (cwd() != "/" && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_EQ("/", cwd());
    // A stop signal that comes while the server is still starting is absorbed
    // by design, and a loaded machine can keep it starting for a while.
    bool shutDown = false;
    // SIGTERM is sent again every two seconds until the shutdown line reaches the log.
    while (!shutDown && std::chrono::steady_clock::now() < deadline) {
        kill(*child, SIGTERM);
        shutDown = parent.waitForFile(log, ">>> Shutdown <<<", 2s);
    }
    EXPECT_TRUE(shutDown);
    deadline = std::chrono::steady_clock::now() + 30s;
    while (kill(*child, 0) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_NE(0, kill(*child, 0));
    // In background mode the interactive running message is never written to the log.
    EXPECT_EQ(std::string::npos, readFile(log).find("running...press"));
}

}  // namespace
}  // namespace tavlink::test
