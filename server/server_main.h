#pragma once

namespace tavlink {

// The daemon: start-up, the wait for a stop signal and the ordered shutdown.
// Returns the process exit status.
int serverMain(int argc, char** argv);

enum ExitStatus : int {
    kExitOk = 0,
    kExitConfig = 1,
    kExitPermission = 2,
    kExitStartFailed = 5,
    kExitBadOption = 6,
    kExitDaemon = 7,
    kExitSignals = 8,
    kExitInit = 9,
};

}  // namespace tavlink
