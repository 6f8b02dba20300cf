#pragma once

namespace tavlink {

// True when the first USB device node is missing or not readable and writable by everyone.
bool usbfsNeedsElevation();
// Raises usbcore's usbfs_memory_mb to 64 when it reads below 64 (0 included).
// Only logs on failure; start-up goes on.
void raiseUsbfsMemoryLimit();

}  // namespace tavlink
