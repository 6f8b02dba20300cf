#pragma once
// A network namespace of the test's own (or a child's), entered only by short
// helper threads, so the test's other threads stay on the host's network.
// Kernel uevents of the virtual network devices made in it reach only the
// netlink sockets opened in it.
#include <sys/types.h>

#include <functional>
#include <string>

#include "runtime/unique_fd.h"

namespace tavlink::test {

class NetworkNamespace {
public:
    // A new namespace (needs root); valid() tells whether it could be made.
    NetworkNamespace();
    // The namespace a running process is in.
    explicit NetworkNamespace(pid_t pid);

    bool valid() const { return static_cast<bool>(fd_); }
    // A path naming the namespace, for "ip ... netns PATH".
    std::string path() const;
    // Runs fn on a thread inside the namespace; threads fn starts stay inside.
    void run(const std::function<void()>& fn) const;
    // A shell command inside the namespace; its exit status.
    int shell(const std::string& command) const;
    // True once a uevent netlink socket bound to the group is open inside.
    bool waitForUeventListener(unsigned group, int seconds = 30) const;
    // True once a netlink socket of that protocol bound to exactly those groups is open inside.
    bool waitForNetlinkListener(int protocol, unsigned groups, int seconds = 30) const;

private:
    UniqueFd fd_;
};

// A veth pair between two namespaces, each end up with its address (CIDR text)
// lo up and multicast routed through the pair on both sides. False when a command failed.
bool linkNamespaces(const NetworkNamespace& a, const std::string& addressA, const NetworkNamespace& b,
                    const std::string& addressB);

}  // namespace tavlink::test
