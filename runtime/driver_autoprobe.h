#pragma once

namespace tavlink {

// 1 when /sys/bus/usb/drivers_autoprobe holds the character afterwards, 0 on failure.
// A switch lists in the host change record what the file held before the first one.
int setDriversAutoprobe(char wanted);
// Writes back the value the host change record holds (this run's switch at
// start-up or on a client's request, or an earlier run's that was not undone),
// with a log line, and takes it off the record; without one, nothing.
void restoreDriversAutoprobe();
// main's own reading before the start-up switch (its messages differ).
void rememberSavedAutoprobe(char saved);
// Tests only.
void forgetAutoprobeState();

}  // namespace tavlink
