#pragma once
// Runs a hook command with the system shell and waits for it. The child gets
// the default signal mask and dispositions (the daemon blocks its stop signals
// in every thread and ignores SIGPIPE) and no descriptor beyond 0, 1 and 2.
#include <string>
#include <vector>

namespace tavlink {

struct ShellResult {
    bool started = false;
    int error = 0;   // errno: why the shell did not start, or as it stood after the wait
    int status = 0;  // wait status when started
};

// extraEnvironment: "NAME=value" entries added to (or replacing those of) the daemon's environment.
ShellResult runShellCommand(const std::string& text, const std::vector<std::string>& extraEnvironment = {});

// Tests only: the shell program run in place of /bin/sh ("" restores it).
void setHookShellForTesting(std::string path);

}  // namespace tavlink
