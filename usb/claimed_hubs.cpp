/*
 * Keeps one process-wide, mutex-guarded list of claimed hubs and claims single hub ports through
 * usbdevfs ioctls. Once releaseClaimedHubs has run, the list stays marked released, and
 * addClaimedHub releases any late hub at once instead of storing it. resetClaimedHubs clears both
 * the list and that mark.
 */
#include "usb/claimed_hubs.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "runtime/logger.h"

namespace tavlink {
namespace {

struct ClaimedHubList {
    std::mutex lock;
    std::vector<ClaimedHub> hubs;
    bool released = false;
};

ClaimedHubList& claimedHubs() {
    static ClaimedHubList instance;
    return instance;
}

}  // namespace

bool isHubClaimed(const std::string& sysfsPath) {
    ClaimedHubList& list = claimedHubs();
    std::lock_guard<std::mutex> guard(list.lock);
    for (const ClaimedHub& hub : list.hubs) {
        if (hub.sysfsPath == sysfsPath) return true;
    }
    return false;
}

void addClaimedHub(ClaimedHub hub) {
    ClaimedHubList& list = claimedHubs();
    {
        std::lock_guard<std::mutex> guard(list.lock);
        // Checked under the lock, so no hub can be added after releaseClaimedHubs has emptied the
        // list.
        if (!list.released) {
            list.hubs.push_back(std::move(hub));
            return;
        }
    }
    releaseClaimedHub(hub);
}

void releaseClaimedHub(ClaimedHub& hub) {
    hub.hubFd.reset();
    logInfo("Releasing all claimed ports on hub %s", hub.sysfsPath.c_str());
}

void releaseClaimedHubs() {
    std::vector<ClaimedHub> doomed;
    {
        ClaimedHubList& list = claimedHubs();
        std::lock_guard<std::mutex> guard(list.lock);
        list.released = true;
        // The hubs are swapped out under the lock and released after it is dropped, so fd resets
        // and logging never run while it is held.
        doomed.swap(list.hubs);
    }
    for (ClaimedHub& hub : doomed) releaseClaimedHub(hub);
}

std::size_t claimedHubCount() {
    ClaimedHubList& list = claimedHubs();
    std::lock_guard<std::mutex> guard(list.lock);
    return list.hubs.size();
}

void resetClaimedHubs() {
    ClaimedHubList& list = claimedHubs();
    std::lock_guard<std::mutex> guard(list.lock);
    // The entries are dropped without being released, and the list accepts additions again.
    list.hubs.clear();
    list.released = false;
}

int claimHubPort(int hubFd, unsigned port) {
    unsigned int number = port;
    int rc;
    do {
        // Retried while a signal interrupts the call; any other failure returns -1 with errno left
        // as ioctl set it.
        rc = ::ioctl(hubFd, USBDEVFS_CLAIM_PORT, &number);
    } while (rc < 0 && errno == EINTR);
    return rc < 0 ? -1 : 0;
}

}  // namespace tavlink
