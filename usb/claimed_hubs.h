#pragma once
// Hubs whose downstream ports the configuration claims: the kernel binds no
// driver behind a claimed port. The claims last while the hub stays open.
#include <cstddef>
#include <string>

#include "runtime/unique_fd.h"

namespace tavlink {

struct ClaimedHub {
    UniqueFd hubFd;         // hub node, write-only
    std::string sysfsPath;  // as the policy was given it
};

bool isHubClaimed(const std::string& sysfsPath);
// Lists the hub. Once released at shutdown a late hub is released at once.
void addClaimedHub(ClaimedHub hub);
// Closes the descriptor, which ends its claims.
void releaseClaimedHub(ClaimedHub& hub);
// Shutdown: releases every listed hub and lists none from then on.
void releaseClaimedHubs();
std::size_t claimedHubCount();
// Tests: an empty, open list again.
void resetClaimedHubs();

// USBDEVFS_CLAIM_PORT: 0 or -1 with errno.
int claimHubPort(int hubFd, unsigned port);

}  // namespace tavlink
