/*
 * Makes character-device nodes for hub uevents whose device path does not exist yet, and removes
 * them again later. Each node is noted in the host change record before mknod, so a node left by a
 * crash can be removed at the next start by removeRecordedNodes. Nodes made in this run are also
 * kept in one mutex-guarded list, which removeCreatedNodes empties and closes at shutdown. After
 * that, rememberCreatedNode unlinks a new node at once instead of keeping it.
 */
#include "usb/device_nodes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "runtime/host_change_record.h"
#include "runtime/logger.h"
#include "runtime/platform_paths.h"
#include "runtime/server_options.h"
#include "usb/sysfs_helpers.h"

namespace tavlink {
namespace {

// A longer path is cut to this many characters before stat and mknod.
constexpr std::size_t kNodePathMax = 1023;
// Only the daemon drives a shared device.
constexpr mode_t kNodeMode = 0600;

// closed is set only by removeCreatedNodes and cleared only by resetCreatedNodes.
struct CreatedNodes {
    std::mutex lock;
    std::vector<std::string> paths;
    bool closed = false;
};

CreatedNodes& createdNodes() {
    static CreatedNodes instance;
    return instance;
}

}  // namespace

UniqueFd openDeviceNode(const std::string& path, int flags) {
    return UniqueFd(::open(path.c_str(), flags | O_CLOEXEC));
}

std::optional<std::string> createDeviceNode(std::string_view name, unsigned major, unsigned minor, bool& created) {
    created = false;
    // Turning "/" into "_" keeps the node directly in the state directory. For example,
    // "dev/bus/usb/001/002" becomes "dev_bus_usb_001_002". removeRecordedNodes depends on this.
    std::string fileName(name);
    for (char& c : fileName) {
        if (c == '/') c = '_';
    }
    std::string path = stateDirectory() + "/" + fileName;
    if (path.size() > kNodePathMax) path.resize(kNodePathMax);
    struct stat st;
    // An existing path is returned without noting it, and created stays false, so callers never
    // remove it.
    if (::stat(path.c_str(), &st) == 0) return path;
    // Listed first: a node a crash leaves is removed by the next start.
    noteNode(path);
    if (::mknod(path.c_str(), S_IFCHR | kNodeMode, makedev(major, minor)) != 0) {
        // errno is saved because forgetNode and logging may overwrite it. It is restored for
        // callers such as ensureHubDeviceNode, which print it.
        int e = errno;
        forgetNode(path);
        logError("Error %d creating device node at %s, %s", e, path.c_str(), strerror(e));
        errno = e;
        return std::nullopt;
    }
    created = true;
    return path;
}

std::optional<std::string> ensureHubDeviceNode(std::string_view uevent) {
    std::optional<std::string> path = ueventDevicePath(uevent);
    if (!path) {
        logError("Error, parent hub does not contain a uevent DEVICE or DEVPATH entry");
        return std::nullopt;
    }
    struct stat st;
    if (::stat(path->c_str(), &st) == 0) return path;
    unsigned major = static_cast<unsigned>(decimalValue(getUeventValue(uevent, "MAJOR").value_or("")));
    unsigned minor = static_cast<unsigned>(decimalValue(getUeventValue(uevent, "MINOR").value_or("")));
    bool created = false;
    std::optional<std::string> node = createDeviceNode(*path, major, minor, created);
    if (!node) {
        int e = errno;
        logWarning("Warning, some features may not be available, error %d making parent hub node at %s, %s", e,
                   path->c_str(), strerror(e));
        return std::nullopt;
    }
    // Only a node this call made is remembered, so an existing node survives shutdown.
    if (created) rememberCreatedNode(*node);
    return node;
}

void rememberCreatedNode(std::string path) {
    CreatedNodes& nodes = createdNodes();
    {
        std::lock_guard<std::mutex> guard(nodes.lock);
        if (!nodes.closed) {
            nodes.paths.push_back(std::move(path));
            return;
        }
    }
    // Runs outside the lock; the list is closed, so the node is unlinked now.
    removeCreatedNode(path);
}

void removeCreatedNode(const std::string& path) {
    ::unlink(path.c_str());
    forgetNode(path);
}

void removeCreatedNodes() {
    std::vector<std::string> doomed;
    {
        CreatedNodes& nodes = createdNodes();
        std::lock_guard<std::mutex> guard(nodes.lock);
        nodes.closed = true;
        // The paths are taken under the lock but unlinked after releasing it.
        doomed.swap(nodes.paths);
    }
    for (const std::string& path : doomed) removeCreatedNode(path);
}

void removeRecordedNodes() {
    const std::string directory = stateDirectory();
    for (const std::string& path : recordedHostChanges().nodes) {
        struct stat st;
        // Only a device node in the state directory: the record names nothing else the daemon made.
        const bool ours = path.substr(0, path.rfind('/')) == directory && ::lstat(path.c_str(), &st) == 0 &&
                          S_ISCHR(st.st_mode);
        if (ours && ::unlink(path.c_str()) == 0) logInfo("Removed device node %s, made by an earlier run", path.c_str());
        // The entry is dropped from the record even when the path is skipped or the unlink fails.
        forgetNode(path);
    }
}

void resetCreatedNodes() {
    CreatedNodes& nodes = createdNodes();
    std::lock_guard<std::mutex> guard(nodes.lock);
    nodes.closed = false;
    nodes.paths.clear();
}

}  // namespace tavlink
