#pragma once
// Keeps the prefixes of the server's own links (what a source is, in
// runtime/connection_source) current: read from the interfaces at start and
// again after every address change the kernel announces. The thread sleeps on
// the routing socket and a stop descriptor, never on a timer.
#include <vector>

#include "runtime/connection_source.h"
#include "runtime/thread.h"
#include "runtime/unique_fd.h"
#include "runtime/wake_event.h"

namespace tavlink {

// The IPv6 prefixes the host's interfaces are on now, link-local ones aside
// (those count per address and interface anyway) and single addresses.
std::vector<LinkPrefix> presentLinkPrefixes();

class LinkPrefixWatcher {
public:
    LinkPrefixWatcher();
    ~LinkPrefixWatcher() { stop(); }
    LinkPrefixWatcher(const LinkPrefixWatcher&) = delete;
    LinkPrefixWatcher& operator=(const LinkPrefixWatcher&) = delete;

    // The prefixes are handed in once at once; false when the changes cannot be followed.
    bool start();
    void stop();

private:
    void watch();
    void refresh();

    UniqueFd routes_;
    WakeEvent stop_;
    std::vector<LinkPrefix> known_;  // the watcher thread's own once it runs
    Thread thread_;
};

}  // namespace tavlink
