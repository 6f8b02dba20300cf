#pragma once
// The file-creation mask the daemon was started with, which the commands it
// runs (hooks, remote commands) start with in turn: what the administrator
// or the service manager set for the daemon holds for them too.
#include <sys/types.h>

namespace tavlink {

// Start-up, before any thread exists: remembers the process's mask.
void rememberStartupUmask();
// Daemonising: a start mask of 0 (as a shell's start-up may leave it) becomes
// 022 for the daemon and its commands; any other is kept.
void settleUmaskForBackground();
// The mask a command's shell starts with: the one remembered (022 in place of
// a 0 once the daemon went to the background), and 022 when nothing was remembered.
mode_t commandUmask();

}  // namespace tavlink
