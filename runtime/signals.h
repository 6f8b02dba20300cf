#pragma once
#include <signal.h>

namespace tavlink {

using SignalHandler = void (*)(int);

int installSignalHandler(int signal, SignalHandler handler);
void onStopSignal(int signal);
void onFatalSignal(int signal);

// The whole signal set-up of start-up; 0, or 8 after printing why.
int setupSignals();
// Forks into the background; the parent never returns. 0, or 7 on failure.
int daemonise();

// SIGTERM and SIGINT stay blocked outside waitForStopSignal, in main and every
// thread, so the wait always sees them.
void blockStopSignals();
// Absorbs the stop signals that arrived during start-up. Called before the
// "running" line is written, so a signal sent once it is seen always counts.
void absorbStartupStopSignals();
// Waits for the next stop signal (one pending since the absorb ends it at once).
void waitForStopSignal();

}  // namespace tavlink
