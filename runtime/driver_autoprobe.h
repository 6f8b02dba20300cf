#pragma once

namespace tavlink {

// 1 when /sys/bus/usb/drivers_autoprobe holds the character afterwards, 0 on failure.
// The first switch this process makes remembers what the file held before.
int setDriversAutoprobe(char wanted);
// Writes back what the file held before this process first switched it, when it
// did switch it (at start-up or on a client's request); otherwise nothing.
void restoreDriversAutoprobe();
// main's own reading before the start-up switch (its messages differ).
void rememberSavedAutoprobe(char saved);
// Tests only.
void forgetAutoprobeState();

}  // namespace tavlink
