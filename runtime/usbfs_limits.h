#pragma once

namespace tavlink {

// True when the first USB device node is missing or not readable and writable by everyone.
bool usbfsNeedsElevation();
// Raises usbcore's usbfs_memory_mb to 64 when it reads below 64 (0 included).
// Only logs on failure; start-up goes on.
// The value found is listed in the host change record first.
void raiseUsbfsMemoryLimit();
// Writes back the value the host change record holds (this run's or an
// earlier run's), with a log line, and takes it off the record.
void restoreUsbfsMemoryLimit();

}  // namespace tavlink
