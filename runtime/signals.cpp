/*
 * Sets up the process's signal handling at start-up and gives main its stop wait. SIGTERM and
 * SIGINT only set a flag, fatal faults write a one-line report and re-raise with the default
 * action, and SIGPIPE is ignored. setupSignals installs the handlers and then blocks the stop
 * signals. absorbStartupStopSignals drops any stop signal that arrived during start-up, and
 * waitForStopSignal lets the stop signals through only inside sigsuspend, until the flag is set.
 * daemonise forks, starts a new session and points the three standard descriptors at /dev/null.
 */
#include "runtime/signals.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "runtime/logger.h"
#include "runtime/server_state.h"
#include "runtime/startup_umask.h"

namespace tavlink {
namespace {

// Written only by onStopSignal and absorbStartupStopSignals; a volatile sig_atomic_t, so the
// handler's store is seen whole by the waiting loop.
volatile sig_atomic_t g_stopRequested = 0;

void printErrno(const char* format) {
    // errno is read once, so the number printed and the text from strerror describe the same
    // error.
    int e = errno;
    std::fprintf(stderr, format, e, strerror(e));
    std::fflush(stderr);
}

void resetToDefault(std::initializer_list<int> signals) {
    for (int s : signals) ::signal(s, SIG_DFL);
}

// Async-signal-safe decimal formatting.
char* appendNumber(char* p, char* end, long value) {
    char digits[24];
    int n = 0;
    bool negative = value < 0;
    // Negated in unsigned arithmetic, so LONG_MIN, which has no positive long, still yields its
    // digits.
    unsigned long v = negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    // Digits are produced least significant first. For 407, digits holds 7, 0, 4, and the copy
    // below writes them back as 4, 0, 7. The do-while form makes 0 produce "0".
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v && n < 22);
    // Every write checks end, so a long message is cut short and never runs past the buffer.
    if (negative && p < end) *p++ = '-';
    while (n > 0 && p < end) *p++ = digits[--n];
    return p;
}

char* appendText(char* p, char* end, const char* text) {
    while (text && *text && p < end) *p++ = *text++;
    return p;
}

}  // namespace

int installSignalHandler(int signal, SignalHandler handler) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(signal, &action, nullptr);
}

void onStopSignal(int) { g_stopRequested = 1; }

void onFatalSignal(int signal) {
    char text[512];
    // Two bytes are held back past end, so the terminator and the newline written later still fit
    // when the message fills up to end.
    char* end = text + sizeof(text) - 2;
    char* p = text;
    p = appendText(p, end, "Tavrel ");
    // Built only with the local append helpers, which do plain arithmetic and copying inside the
    // handler instead of stdio formatting.
    p = appendNumber(p, end, kVersionMajor);
    p = appendText(p, end, ".");
    p = appendNumber(p, end, kVersionMinor);
    p = appendText(p, end, ".");
    p = appendNumber(p, end, kVersionPatch);
    p = appendText(p, end, " caught signal ");
    p = appendNumber(p, end, signal);
    p = appendText(p, end, " (");
    const char* description = sigdescr_np(signal);
    p = appendText(p, end, description ? description : "Unknown signal");
    p = appendText(p, end,
                   ") and must exit. Sorry for the inconvenience, please contact your system administrator for help");
    *p = '\0';
    // Logged while the text ends in '\0'. The terminator is then overwritten with a newline, and
    // the raw write below covers the text up to and including it.
    logFromSignalHandler(kLogError, text);
    *p++ = '\n';
    ssize_t ignored = ::write(STDERR_FILENO, text, static_cast<std::size_t>(p - text));
    (void)ignored;
    ::signal(signal, SIG_DFL);
    // The action is restored to the default and the signal, which is blocked while its own handler
    // runs, is unblocked. The raise that follows then ends the process by that signal.
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal);
    pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    ::raise(signal);
}

int setupSignals() {
    // SIGTERM is installed with SA_RESTART through installSignalHandler. SIGINT, just below, is
    // installed with no flags.
    if (installSignalHandler(SIGTERM, onStopSignal) != 0) {
        printErrno("Error %d setting SIGTERM, %s");
        // 8 is the status the caller gets for any failure in this set-up.
        return 8;
    }
    struct sigaction interrupt {};
    interrupt.sa_handler = onStopSignal;
    sigemptyset(&interrupt.sa_mask);
    if (sigaction(SIGINT, &interrupt, nullptr) != 0) {
        printErrno("Error %d setting SIGINT, %s");
        resetToDefault({SIGTERM});
        return 8;
    }
    // The results for SIGILL and SIGBUS are not checked, so a failure there does not stop
    // start-up.
    installSignalHandler(SIGILL, onFatalSignal);
    installSignalHandler(SIGBUS, onFatalSignal);
    if (installSignalHandler(SIGSEGV, onFatalSignal) != 0) {
        printErrno("Error %d setting SIGSEGV, %s");
        resetToDefault({SIGTERM, SIGINT});
        return 8;
    }
    if (installSignalHandler(SIGABRT, onFatalSignal) != 0) {
        printErrno("Error %d setting SIGABRT, %s");
        resetToDefault({SIGTERM, SIGINT, SIGABRT});
        return 8;
    }
    // Ignored, so a write to a peer that has gone returns EPIPE instead of ending the process.
    if (installSignalHandler(SIGPIPE, SIG_IGN) != 0) {
        printErrno("Error %d setting SIGPIPE, %s");
        resetToDefault({SIGTERM, SIGINT, SIGABRT, SIGPIPE});
        return 8;
    }
    // Blocked last, in the calling thread. Threads created from it afterwards inherit the mask.
    blockStopSignals();
    return 0;
}

void blockStopSignals() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    // Changes only the calling thread's mask.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}

void absorbStartupStopSignals() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    // As if the empty handler had run then; the server waits for the next one.
    struct timespec zero {};
    // With a zero timeout, each call takes one pending stop signal without waiting. The loop ends
    // once none is pending and the call returns -1.
    while (sigtimedwait(&stop, nullptr, &zero) > 0) {
    }
    // Also drops a stop that onStopSignal recorded before the signals were blocked.
    g_stopRequested = 0;
}

void waitForStopSignal() {
    sigset_t waitMask;
    // The current mask with the two stop signals removed. sigsuspend installs it atomically, so a
    // pending stop is delivered at once and one arriving between the flag test and the suspend is
    // not missed.
    pthread_sigmask(SIG_SETMASK, nullptr, &waitMask);
    sigdelset(&waitMask, SIGTERM);
    sigdelset(&waitMask, SIGINT);
    while (!g_stopRequested) sigsuspend(&waitMask);
}

int daemonise() {
    // Flushes every stdio stream first, so buffered output is not written once by the parent and
    // again by the child.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        printErrno("Error %d creating daemon (pid), %s\n");
        return 7;
    }
    // The parent leaves with _exit, so it runs no atexit handlers and does not flush buffers the
    // child also holds.
    if (pid > 0) _exit(0);
    settleUmaskForBackground();
    // setsid gives the child a new session with no controlling terminal. It cannot fail for a fork
    // child, which is never a process group leader.
    if (setsid() < 0) {
        printErrno("Error %d, setting sid, failed to continue daemon execution, %s\n");
        return 7;
    }
    // Moves to the root, so the daemon keeps no directory busy.
    if (chdir("/") != 0) {
        printErrno("Error %d setting working path in daemon, %s\n");
        return 7;
    }
    ::close(STDIN_FILENO);
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
    // open returns the lowest free descriptor. With 0, 1 and 2 just closed, these three opens
    // become stdin, stdout and stderr in that order.
    if (::open("/dev/null", O_RDONLY) < 0) {
        logError("Error %d reopening stdin while daemonising, %s", errno, strerror(errno));
        return 7;
    }
    if (::open("/dev/null", O_WRONLY) < 0) {
        logError("Error %d reopening stdout while daemonising, %s", errno, strerror(errno));
        return 7;
    }
    if (::open("/dev/null", O_RDWR) < 0) {
        logError("Error %d reopening stderr while daemonising, %s", errno, strerror(errno));
        return 7;
    }
    return 0;
}

}  // namespace tavlink
