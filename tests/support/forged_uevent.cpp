/*
 * Sends one kobject uevent from a fresh netlink datagram socket to the given multicast group; if
 * the socket cannot be opened nothing is sent, and a failed send is ignored.
 */
#include "tests/support/forged_uevent.h"

#include <linux/netlink.h>
#include <sys/socket.h>

#include "runtime/unique_fd.h"

namespace tavlink::test {

void sendForgedUevent(std::string text, std::uint32_t group) {
    UniqueFd sender(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT));
    if (!sender) return;
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_groups = group;
    text.push_back('\0');
    ::sendto(sender.get(), text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

}  // namespace tavlink::test
