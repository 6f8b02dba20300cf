#pragma once
// Runs a hook command with the system shell and waits for it. The child gets
// the default signal mask and dispositions (the daemon blocks its stop signals
// in every thread and ignores SIGPIPE), no descriptor beyond 0, 1 and 2, and
// the file-creation mask of commandUmask (runtime/startup_umask.h).
#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/unique_fd.h"

namespace tavlink {

struct ShellResult {
    bool started = false;
    int error = 0;   // errno: why the shell did not start, or as it stood after the wait
    int status = 0;  // wait status when started
};

// A command of nothing but blanks: the shell would do nothing and exit 0, so
// it is not started at all.
bool isEmptyCommand(std::string_view text);

// extraEnvironment: "NAME=value" entries added to (or replacing those of) the daemon's environment.
// An empty command starts nothing and reads as exit 0.
ShellResult runShellCommand(const std::string& text, const std::vector<std::string>& extraEnvironment = {});

// A command whose standard output the caller reads through `output`; its
// standard input is /dev/null. The child leads a process group of its own, so
// killShellGroup reaches whatever it started.
struct ShellReader {
    bool started = false;
    int error = 0;  // errno: why the shell did not start
    pid_t pid = -1;
    UniqueFd output;
};
ShellReader startShellReader(const std::string& text);
void killShellGroup(pid_t pid);
// Waits up to limit for a started child to end, and leaves it unreaped (its
// pid stays taken until waitShellChild): true when it has ended.
bool waitShellChildEnded(pid_t pid, std::chrono::milliseconds limit);
// Waits for a started child; its wait status (0xff00, exit 255, when it was
// lost). error: errno as it stood after the wait.
int waitShellChild(pid_t pid, int* error = nullptr);

// Tests only: the shell program run in place of /bin/sh ("" restores it).
void setHookShellForTesting(std::string path);

}  // namespace tavlink
