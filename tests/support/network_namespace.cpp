#include "tests/support/network_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "tests/support/temp_dir.h"

namespace tavlink::test {

NetworkNamespace::NetworkNamespace() {
    std::thread([this] {
        if (::unshare(CLONE_NEWNET) != 0) return;
        fd_ = UniqueFd(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    }).join();
}

NetworkNamespace::NetworkNamespace(pid_t pid)
    : fd_(::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC)) {}

void NetworkNamespace::run(const std::function<void()>& fn) const {
    std::thread([&] {
        if (::setns(fd_.get(), CLONE_NEWNET) != 0) return;
        fn();
    }).join();
}

int NetworkNamespace::shell(const std::string& command) const {
    int status = -1;
    run([&] { status = std::system(command.c_str()); });
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool NetworkNamespace::waitForUeventListener(unsigned group, int seconds) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        bool found = false;
        run([&] {
            // sk Eth Pid Groups ...: protocol 15 is the kobject uevent family.
            std::istringstream lines(readFile("/proc/thread-self/net/netlink"));
            std::string line;
            std::getline(lines, line);
            while (std::getline(lines, line)) {
                std::istringstream fields(line);
                std::string sk, pid, groups;
                int protocol = -1;
                fields >> sk >> protocol >> pid >> groups;
                if (protocol == 15 && std::strtoul(groups.c_str(), nullptr, 16) == group) found = true;
            }
        });
        if (found) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace tavlink::test
