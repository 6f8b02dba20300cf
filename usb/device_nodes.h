#pragma once
// usbfs device nodes: opening them, and making the ones the kernel's uevent
// names but no /dev holds (the server then removes them again).
#include <optional>
#include <string>
#include <string_view>

#include "runtime/unique_fd.h"

namespace tavlink {

// The one place a device node is opened (O_CLOEXEC is added).
UniqueFd openDeviceNode(const std::string& path, int flags);

// Makes a character-device node named after name (every "/" becomes "_") in the
// -d directory, else beside the executable, else in $HOME, else in ".". An
// existing path is returned with created false.
std::optional<std::string> createDeviceNode(std::string_view name, unsigned major, unsigned minor, bool& created);

// Node of a hub from its uevent, made (and remembered for removal at
// shutdown) when missing.
std::optional<std::string> ensureHubDeviceNode(std::string_view uevent);

// Hub nodes the server made. Once closed at shutdown, a node made later is
// removed at once instead of being remembered.
void rememberCreatedNode(std::string path);
void removeCreatedNode(const std::string& path);
// Removes every remembered node and refuses new entries from then on.
void removeCreatedNodes();
// Start-up and stop: removes each node the host change record lists (only a
// character device directly in the state directory), with a log line, and
// takes it off the record.
void removeRecordedNodes();
// Tests: forget the closed state.
void resetCreatedNodes();

}  // namespace tavlink
