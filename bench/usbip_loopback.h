#pragma once
// The kernel's own USB/IP inside one guest, set up through sysfs alone: the
// device is handed to usbip-host, a 127.0.0.1 TCP pair joins it to a vhci-hcd
// port, and the same device shows up a second time on the vhci bus, where the
// plain usbfs loop can drive it. Needs usbip-host and vhci-hcd loaded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "bench/loopback_tcp.h"
#include "bench/plain_usbfs.h"
#include "tests/support/guest_usb.h"

namespace tavlink::bench {

inline bool usbipAvailable() {
    return std::filesystem::exists("/sys/bus/usb/drivers/usbip-host/match_busid") &&
           std::filesystem::exists("/sys/devices/platform/vhci_hcd.0/attach");
}

inline void writeSysfs(const std::string& path, const std::string& text) {
    std::ofstream file(path);
    file << text;
    file.flush();
    if (!file) {
        std::fprintf(stderr, "writing \"%s\" to %s failed\n", text.c_str(), path.c_str());
        std::exit(1);
    }
}

// Polls (the kernel's own work runs in the background) for up to 20 s.
template <typename Condition>
void awaitSysfs(const char* what, Condition condition) {
    for (int i = 0; i < 400; ++i) {
        if (condition()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "gave up waiting for %s\n", what);
    std::exit(1);
}

class UsbipLoopback {
public:
    // Exports the device `busid` and attaches it; returns the sysfs name it got on the vhci bus.
    std::string attach(const std::string& busid) {
        busid_ = busid;
        using tavlink::test::readFirstLine;
        using tavlink::test::sysfsDevice;
        const std::string device = sysfsDevice(busid);
        const unsigned devid = static_cast<unsigned>(std::stoul(readFirstLine(device + "/busnum"))) << 16 |
                               static_cast<unsigned>(std::stoul(readFirstLine(device + "/devnum")));
        const std::string vendor = readFirstLine(device + "/idVendor"), product = readFirstLine(device + "/idProduct");
        const int speed = speedCode(readFirstLine(device + "/speed"));

        writeSysfs("/sys/bus/usb/drivers/usbip-host/match_busid", "add " + busid);
        writeSysfs("/sys/bus/usb/drivers/usb/unbind", busid);
        writeSysfs("/sys/bus/usb/drivers/usbip-host/bind", busid);
        awaitSysfs("usbip-host to take the device", [&] { return std::filesystem::exists(device + "/usbip_sockfd"); });

        int exported = -1, imported = -1;
        tcpPair(exported, imported);
        writeSysfs(device + "/usbip_sockfd", std::to_string(exported));
        port_ = freeVhciPort(speed);
        std::ostringstream line;
        line << port_ << ' ' << imported << ' ' << devid << ' ' << speed;
        writeSysfs(kVhci + "/attach", line.str());
        // The kernel holds both sockets from here on.
        ::close(exported);
        ::close(imported);

        awaitSysfs("the device on the vhci bus", [&] {
            name_ = findTwin(vendor, product);
            return !name_.empty() && std::filesystem::exists(tavlink::test::usbfsNodePath(name_)) &&
                   std::filesystem::exists(sysfsDevice(name_) + "/" + name_ + ":1.0");
        });
        return name_;
    }

    // Detaches the vhci port and gives the device back to the kernel's drivers.
    void detach() {
        writeSysfs(kVhci + "/detach", std::to_string(port_));
        const std::string twin = tavlink::test::sysfsDevice(name_);
        awaitSysfs("the vhci device to go", [&] { return !std::filesystem::exists(twin); });
        const std::string device = tavlink::test::sysfsDevice(busid_);
        // The export notices the closed connection on its own (and resets the
        // device); only then is it given back.
        awaitSysfs("usbip-host to see the connection closed", [&] {
            return tavlink::test::readFirstLine(device + "/usbip_status") != "2";
        });
        // Unbound first: rebind only attaches a device that has no driver; it
        // also takes the device off usbip-host's list.
        writeSysfs("/sys/bus/usb/drivers/usbip-host/unbind", busid_);
        writeSysfs("/sys/bus/usb/drivers/usbip-host/rebind", busid_);
        awaitSysfs("the device back on its own drivers", [&] {
            std::error_code error;
            return std::filesystem::read_symlink(device + "/driver", error).filename() == "usb" &&
                   std::filesystem::exists(device + "/" + busid_ + ":1.0") &&
                   std::filesystem::exists(tavlink::test::usbfsNodePath(busid_));
        });
    }

private:
    static inline const std::string kVhci = "/sys/devices/platform/vhci_hcd.0";

    static int speedCode(const std::string& megabits) {
        if (megabits == "1.5") return 1;
        if (megabits == "12") return 2;
        if (megabits == "480") return 3;
        return 5;  // SuperSpeed
    }

    static void tcpPair(int& accepted, int& connected) {
        sockaddr_in address{};
        const int listener = loopbackListener(address, "usbip listener");
        connected = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connected < 0 || ::connect(connected, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            die("usbip connect");
        }
        accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0) die("usbip accept");
        ::close(listener);
        setNoDelay(accepted);
        setNoDelay(connected);
    }

    // A free port of the root hub that matches the speed: "hs" ports for
    // USB 2 and below, "ss" for SuperSpeed; state 4 is free.
    static unsigned freeVhciPort(int speed) {
        std::ifstream status(kVhci + "/status");
        std::string line;
        std::getline(status, line);  // header
        while (std::getline(status, line)) {
            std::istringstream fields(line);
            std::string hub;
            unsigned port = 0, state = 0;
            if (!(fields >> hub >> port >> state)) continue;
            if (state == 4 && (hub == "ss") == (speed >= 5)) return port;
        }
        std::fprintf(stderr, "no free vhci port\n");
        std::exit(1);
    }

    std::string findTwin(const std::string& vendor, const std::string& product) const {
        for (const auto& entry : std::filesystem::directory_iterator("/sys/bus/usb/devices")) {
            const std::string name = entry.path().filename().string();
            if (name == busid_ || name.find(':') != std::string::npos || name.rfind("usb", 0) == 0) continue;
            const std::string path = entry.path().string();
            if (tavlink::test::readFirstLine(path + "/idVendor") == vendor &&
                tavlink::test::readFirstLine(path + "/idProduct") == product) {
                return name;
            }
        }
        return {};
    }

    std::string busid_, name_;
    unsigned port_ = 0;
};

}  // namespace tavlink::bench
