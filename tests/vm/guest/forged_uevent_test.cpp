// Runs inside the QEMU guest (vm lane), started by the forged-uevent case while
// the daemon runs: a local process sends a "remove" for a real device and an
// "add" for a device that is not there to the kernel's uevent group, the way
// the kernel words them. The case then checks that the daemon acted on neither.
// TAVLINK_VM_FORGE_REMOVE names the real device (sysfs name),
// TAVLINK_VM_FORGE_ADD the kernel path of the made-up one.
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/unique_fd.h"
#include "tests/support/forged_uevent.h"

namespace {

using tavlink::UniqueFd;

std::string kernelPathOf(const std::string& name) {
    char resolved[PATH_MAX];
    std::string link = "/sys/bus/usb/devices/" + name;
    if (!::realpath(link.c_str(), resolved)) return {};
    return std::string(resolved).substr(4);  // without "/sys"
}

// "ACTION@DEVPATH" then the properties, each behind a NUL, as the kernel
// sends them (the sender adds the last NUL).
std::string ueventMessage(const std::string& action, const std::string& devpath) {
    std::string m = action + "@" + devpath;
    const std::vector<std::string> properties = {"ACTION=" + action, "DEVPATH=" + devpath, "SUBSYSTEM=usb",
                                                 "DEVTYPE=usb_device", "DEVNAME=bus/usb/001/099", "PRODUCT=627/1/0",
                                                 "TYPE=0/0/0", "BUSNUM=001", "DEVNUM=099", "SEQNUM=999999"};
    for (const std::string& property : properties) {
        m += '\0';
        m += property;
    }
    return m;
}

UniqueFd groupListener() {
    UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT));
    if (!fd.valid()) return fd;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = 1;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return UniqueFd();
    return fd;
}

TEST(ForgedUevent, ALocalProcessReachesTheKernelsGroupFromAnotherPort) {
    const char* removeName = std::getenv("TAVLINK_VM_FORGE_REMOVE");
    const char* addPath = std::getenv("TAVLINK_VM_FORGE_ADD");
    if (!removeName || !addPath) GTEST_SKIP() << "run by the forged-uevent case only";
    const std::string removePath = kernelPathOf(removeName);
    ASSERT_FALSE(removePath.empty()) << removeName;

    UniqueFd listener = groupListener();
    ASSERT_TRUE(listener.valid()) << strerror(errno);
    tavlink::test::sendForgedUevent(ueventMessage("remove", removePath), 1);
    tavlink::test::sendForgedUevent(ueventMessage("add", addPath), 1);

    // Every listener of the group, the daemon's among them, got both, from a port other than the kernel's.
    std::set<std::string> heard;
    while (heard.size() < 2) {
        pollfd wait{listener.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&wait, 1, 30000), 1) << "the forged messages did not reach the group";
        char buffer[8192];
        sockaddr_nl from{};
        socklen_t fromLength = sizeof(from);
        ssize_t n = ::recvfrom(listener.get(), buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from),
                               &fromLength);
        ASSERT_GT(n, 0);
        std::string m(buffer, static_cast<std::size_t>(n));
        if (from.nl_pid == 0) continue;  // the kernel's own
        heard.insert(m.substr(0, m.find('\0')));
    }
    EXPECT_EQ(heard, (std::set<std::string>{"remove@" + removePath, std::string("add@") + addPath}));
}

}  // namespace
