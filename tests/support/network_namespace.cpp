/*
 * Holds a network namespace as an open descriptor of its ns file and reaches it only from
 * short-lived threads. The constructor unshares on one thread, and run joins the namespace with
 * setns on another, so the calling thread never changes namespace. shell, the netlink wait and
 * linkNamespaces all go through run.
 */
#include "tests/support/network_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "tests/support/temp_dir.h"

namespace tavlink::test {

NetworkNamespace::NetworkNamespace() {
    // unshare moves only this helper thread. The descriptor opened through thread-self keeps the
    // namespace alive after the thread ends.
    std::thread([this] {
        if (::unshare(CLONE_NEWNET) != 0) return;
        fd_ = UniqueFd(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    }).join();
}

NetworkNamespace::NetworkNamespace(pid_t pid)
    : fd_(::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC)) {}

std::string NetworkNamespace::path() const {
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_.get());
}

void NetworkNamespace::run(const std::function<void()>& fn) const {
    std::thread([&] {
        if (::setns(fd_.get(), CLONE_NEWNET) != 0) return;
        fn();
    }).join();
}

int NetworkNamespace::shell(const std::string& command) const {
    int status = -1;
    // std::system forks from the helper thread, so the shell also runs inside the namespace.
    run([&] { status = std::system(command.c_str()); });
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool NetworkNamespace::waitForUeventListener(unsigned group, int seconds) const {
    return waitForNetlinkListener(15, group, seconds);  // the kobject uevent family
}

bool NetworkNamespace::waitForNetlinkListener(int protocol, unsigned groups, int seconds) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        bool found = false;
        run([&] {
            // sk Eth Pid Groups ...
            std::istringstream lines(readFile("/proc/thread-self/net/netlink"));
            std::string line;
            // The first line of the netlink table is a header. Groups is read as hex and must
            // equal groups exactly.
            std::getline(lines, line);
            while (std::getline(lines, line)) {
                std::istringstream fields(line);
                std::string sk, pid, groupText;
                int eth = -1;
                fields >> sk >> eth >> pid >> groupText;
                if (eth == protocol && std::strtoul(groupText.c_str(), nullptr, 16) == groups) found = true;
            }
        });
        if (found) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool linkNamespaces(const NetworkNamespace& a, const std::string& addressA, const NetworkNamespace& b,
                    const std::string& addressB) {
    auto up = [](const std::string& address) {
        return "ip link set lo up && ip addr add " + address + " dev veth0 && ip link set veth0 up && "
               "ip route add 224.0.0.0/4 dev veth0";
    };
    return a.shell("ip link add veth0 type veth peer name veth0 netns " + b.path()) == 0 &&
           a.shell(up(addressA)) == 0 && b.shell(up(addressB)) == 0;
}

}  // namespace tavlink::test
