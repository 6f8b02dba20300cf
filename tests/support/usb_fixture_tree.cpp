/*
 * Builds a fake USB view of sysfs, dev and proc under a root directory from the captured fixture
 * files, and offers helpers that change it the way plug, unplug and driver changes change the
 * kernel's view. SimulatedNodes swaps the usbfs opener so the fixture's regular-file nodes open as
 * simulated devices. clearDeviceList empties the shared managed device list between tests. Every
 * per-device helper resolves a name through the bus/usb/devices links, so those links must still
 * exist when it is called.
 */
#include "tests/support/usb_fixture_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <deque>
#include <stdexcept>
#include <thread>

#include "tests/support/temp_dir.h"

#include "tests/support/simulated_usb_device.h"
#include "usb/device_engine.h"
#include "usb/managed_device_list.h"
#include "usb/usbfs_file.h"

namespace fs = std::filesystem;

namespace tavlink::test {
namespace {

std::string fixtureDir() { return std::string(TAVLINK_FIXTURES) + "/sysfs-qemu"; }

// Returns the text after "DEVTYPE=" on the first matching uevent line. It returns an empty string
// when the file or line is missing.
std::string devTypeOf(const fs::path& dir) {
    std::ifstream uevent(dir / "uevent");
    std::string line;
    while (std::getline(uevent, line)) {
        if (line.rfind("DEVTYPE=", 0) == 0) return line.substr(8);
    }
    return "";
}

void touch(const fs::path& path) {
    // Creates parent directories as needed and writes a single NUL byte, so the node is a
    // non-empty regular file.
    fs::create_directories(path.parent_path());
    std::ofstream(path).put('\0');
}

// A driver's directory, with the bind and unbind files the hand-back writes.
void makeDriverDir(const fs::path& dir) {
    fs::create_directories(dir);
    // Opening an ofstream and letting it go creates an empty file, or truncates an existing one.
    std::ofstream(dir / "bind");
    std::ofstream(dir / "unbind");
}

}  // namespace

SimulatedNodes::SimulatedNodes() {
    setUsbfsOpener([](const std::string& path, int flags) -> UsbfsHandle {
        struct stat st;
        // Any regular file gets a brand-new simulated device on each open. Other paths are opened
        // for real, and a failed open gives an empty handle.
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return SimulatedUsbDevice::create()->open();
        int fd = ::open(path.c_str(), flags | O_CLOEXEC);
        return fd < 0 ? UsbfsHandle() : adoptUsbfsDescriptor(fd);
    });
}

// Replaces the opener with an empty one when the object ends.
SimulatedNodes::~SimulatedNodes() { setUsbfsOpener({}); }

void clearDeviceList() {
    std::deque<std::unique_ptr<ManagedDevice>> doomed;
    // Swapping under the list's lock empties the list at once. The records are then destroyed
    // outside the lock.
    managedDeviceList().withLock([&doomed](auto& items) { doomed.swap(items); });
    std::vector<std::thread> enders;
    // Each record is destroyed on its own thread and all are joined, so the shutdowns overlap
    // instead of adding up.
    for (auto& device : doomed) enders.emplace_back([record = std::move(device)]() mutable { record.reset(); });
    for (auto& ender : enders) ender.join();
}

UsbFixtureTree::UsbFixtureTree(std::string root) : root_(std::move(root)) {
    fs::create_directories(root_);
    fs::copy(fixtureDir() + "/sys", sysDir(), fs::copy_options::recursive);
    fs::path devices = fs::path(sysDir()) / "bus/usb/devices";
    fs::create_directories(devices);
    fs::path deviceRoot = fs::path(sysDir()) / "devices";
    // Only directories whose uevent says usb_device or usb_interface get a link. A device at
    // sys/devices/X/1-1 gets bus/usb/devices/1-1 -> ../../../devices/X/1-1, because three levels
    // up from that link is sys.
    for (const auto& entry : fs::recursive_directory_iterator(deviceRoot)) {
        if (!entry.is_directory()) continue;
        std::string type = devTypeOf(entry.path());
        if (type != "usb_device" && type != "usb_interface") continue;
        fs::path relative = fs::relative(entry.path(), fs::path(sysDir()));
        fs::create_symlink(fs::path("../../..") / relative, devices / entry.path().filename());
    }
    std::ifstream nodes(fixtureDir() + "/dev-bus-usb.txt");
    std::string line;
    while (std::getline(nodes, line)) {
        // Only lines beginning with /dev/bus/usb/ matter, and only their first field is used.
        // substr(4) drops "/dev", so "/dev/bus/usb/001/002" becomes root/dev/bus/usb/001/002.
        if (line.rfind("/dev/bus/usb/", 0) != 0) continue;
        std::istringstream fields(line);
        std::string node;
        fields >> node;
        if (node.back() == ':') continue;  // a directory heading of the ls listing
        touch(devDir() + node.substr(4));
    }
    touch(devDir() + "/bus/usb/001/008");
    // The captured driver links; each driver's directory holds bind and unbind files.
    std::ifstream drivers(fixtureDir() + "/drivers.txt");
    while (std::getline(drivers, line)) {
        std::istringstream fields(line);
        std::string name, arrow, target;
        // Lines are read as "name -> target", and any line without the arrow is skipped.
        fields >> name >> arrow >> target;
        if (arrow != "->") continue;
        fs::path link = fs::path(deviceDir(name)) / "driver";
        // The link keeps the captured relative target. The driver directory is then made where
        // that target resolves from the device directory.
        fs::create_symlink(target, link);
        makeDriverDir(link.parent_path() / target);
    }
    fs::create_directories(procDir());
    std::ofstream(sysDir() + "/bus/usb/drivers_probe");
    fs::create_directories(sysDir() + "/class/net/eth0");
    std::ofstream(sysDir() + "/class/net/eth0/address") << "52:54:00:12:34:56\n";
}

std::string UsbFixtureTree::deviceDir(const std::string& name) const {
    // canonical follows the link, so it throws when the name has no link or the link dangles.
    return fs::canonical(fs::path(sysDir()) / "bus/usb/devices" / name).string();
}

void UsbFixtureTree::removeAttribute(const std::string& name, const std::string& attribute) const {
    fs::remove(fs::path(deviceDir(name)) / attribute);
}

void UsbFixtureTree::writeAttribute(const std::string& name, const std::string& attribute,
                                    const std::string& content) const {
    // Truncated and written in binary, so the attribute holds exactly content with no added
    // newline.
    std::ofstream(fs::path(deviceDir(name)) / attribute, std::ios::binary | std::ios::trunc) << content;
}

// Removes only the link. The driver's directory and its bind and unbind files remain.
void UsbFixtureTree::removeDriver(const std::string& name) const { fs::remove(fs::path(deviceDir(name)) / "driver"); }

void UsbFixtureTree::addDriver(const std::string& name, const std::string& driver) const {
    fs::path dir = fs::path(sysDir()) / "bus/usb/drivers" / driver;
    makeDriverDir(dir);
    // The link is absolute, unlike the captured ones. Creating it fails if the device still has a
    // driver link.
    fs::create_symlink(dir, fs::path(deviceDir(name)) / "driver");
}

void UsbFixtureTree::removeDevice(const std::string& name) const {
    fs::path link = fs::path(sysDir()) / "bus/usb/devices" / name;
    // The link must still exist here, because deviceDir resolves through it. Removing it first
    // would make canonical throw.
    fs::remove_all(deviceDir(name));
    fs::remove(link);
}

std::vector<std::string> UsbFixtureTree::entries() const {
    std::vector<std::string> names;
    // Directory iteration order is unspecified, so callers should not rely on the order of names.
    for (const auto& entry : fs::directory_iterator(fs::path(sysDir()) / "bus/usb/devices")) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

void UsbFixtureTree::writeDaemonNodes(const std::string& directory) const {
    std::filesystem::create_directories(directory);
    for (const auto& bus : std::filesystem::directory_iterator(devDir() + "/bus/usb")) {
        for (const auto& node : std::filesystem::directory_iterator(bus.path())) {
            // dev/bus/usb/001/002 becomes DIRECTORY/bus_usb_001_002.
            writeFile(directory + "/bus_usb_" + bus.path().filename().string() + "_" + node.path().filename().string(),
                      "");
        }
    }
}

}  // namespace tavlink::test
