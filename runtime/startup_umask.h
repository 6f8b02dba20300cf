#pragma once
// The file-creation mask the daemon was started with, which the commands it
// runs (hooks, remote commands) start with in turn: what the administrator
// or the service manager set for the daemon holds for them too.
#include <sys/types.h>

namespace tavlink {

// Start-up, before any thread exists: remembers the process's mask.
void rememberStartupUmask();
// Daemonising clears the process's own mask (its files get explicit modes);
// commands then get 022, never that 0.
void clearUmaskForBackground();
// The mask a command's shell starts with: the one remembered, 022 once the
// daemon went to the background, and 022 when nothing was remembered.
mode_t commandUmask();

}  // namespace tavlink
