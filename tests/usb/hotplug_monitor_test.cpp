/*
 * Checks how received uevent bytes become hotplug events and how the monitor and worker pass them
 * on. parseUeventMessage takes the bytes, a UeventSender for who sent them, and whether udev's
 * form is expected. It yields devicePath and isAdd only for USB device adds and removes from an
 * allowed sender. Inputs are kernel captures listed in index.txt, hand-written kernel-form strings
 * and udev-form messages from udevMessage. The last two tests run a live HotplugMonitor against a
 * forged multicast, and a HotplugWorker draining a HotplugQueue into recorded HotplugActions.
 */
#include "usb/hotplug_monitor.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/temp_dir.h"

namespace tavlink {
namespace {

using namespace std::chrono_literals;

// As the cases below vary them, the fields are port, multicast group, whether credentials arrived,
// and sender uid, so this is port 0 in the kernel group with uid 0.
const UeventSender kKernel{0, kUeventGroupKernel, true, 0};

// No terminator is added, so the empty case in KernelFormTable reaches the parser as zero bytes.
std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> fixture(const std::string& name) {
    std::string data = test::readFile(std::string(TAVLINK_FIXTURES) + "/uevents-qemu/" + name);
    return bytesOf(data);
}

// Each non-blank line of index.txt not starting with '#' holds a capture's file, action, devpath
// and devtype, tab separated. An event is expected exactly for usb_device adds and removes, and
// then its path and direction must match the line.
TEST(UeventParsing, RealKernelCaptureYieldsOnlyUsbDeviceAddsAndRemoves) {
    std::ifstream index(std::string(TAVLINK_FIXTURES) + "/uevents-qemu/index.txt");
    int adds = 0, removes = 0;
    for (std::string line; std::getline(index, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string file, action, devpath, devtype;
        std::getline(fields, file, '\t');
        std::getline(fields, action, '\t');
        std::getline(fields, devpath, '\t');
        std::getline(fields, devtype, '\t');
        auto event = parseUeventMessage(fixture(file), kKernel, false);
        bool expected = devtype == "usb_device" && (action == "add" || action == "remove");
        ASSERT_EQ(expected, event.has_value()) << file;
        if (!event) continue;
        EXPECT_EQ(devpath, event->devicePath) << file;
        EXPECT_EQ(action == "add", event->isAdd) << file;
        (event->isAdd ? adds : removes)++;
    }
    // A parser that dropped every message would pass the loop, but not these counts.
    EXPECT_EQ(3, adds);
    EXPECT_EQ(3, removes);
}

// Kernel messages start with action@devpath. Only add and remove pass, and the path must end in a
// device such as 1-1.3, not an interface (1-1.3:1.0) or a root hub (usb1). isAdd is checked only
// when a path is expected.
TEST(UeventParsing, KernelFormTable) {
    struct Case {
        const char* text;
        std::optional<std::string> path;
        bool isAdd;
    };
    const Case cases[] = {
        {"add@/devices/platform/soc/usb1/1-1/1-1.3", "/devices/platform/soc/usb1/1-1/1-1.3", true},
        {"add@/devices/platform/soc/usb1/1-1/1-1.3\nACTION=add", "/devices/platform/soc/usb1/1-1/1-1.3", true},
        {"remove@/devices/platform/soc/usb1/1-1", "/devices/platform/soc/usb1/1-1", false},
        {"add@/devices/platform/soc/usb1/1-1/1-1.3/1-1.3:1.0", std::nullopt, false},  // an interface
        {"change@/devices/platform/soc/usb1/1-1", std::nullopt, false},
        {"bind@/devices/platform/soc/usb1/1-1", std::nullopt, false},
        {"add@/devices/platform/soc/usb1", std::nullopt, false},  // a root hub
        {"add@", std::nullopt, false},
        {"", std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto event = parseUeventMessage(bytesOf(c.text), kKernel, false);
        ASSERT_EQ(c.path.has_value(), event.has_value()) << c.text;
        if (!event) continue;
        EXPECT_EQ(*c.path, event->devicePath);
        EXPECT_EQ(c.isAdd, event->isAdd);
    }
}

// A zero-filled 40-byte header gets "libudev" with its NUL in bytes 0..7 and the magic most
// significant byte first in 8..11 (0xfeedcafe gives fe ed ca fe). Header size and properties
// offset, both 40, go in host byte order at 12 and 16. Each property follows with a NUL after it.
std::vector<std::uint8_t> udevMessage(const std::vector<std::string>& properties, std::uint32_t magic = 0xfeedcafe) {
    std::vector<std::uint8_t> out(40, 0);
    std::memcpy(out.data(), "libudev", 8);
    out[8] = magic >> 24;
    out[9] = (magic >> 16) & 0xff;
    out[10] = (magic >> 8) & 0xff;
    out[11] = magic & 0xff;
    std::uint32_t headerSize = 40, offset = 40;
    std::memcpy(out.data() + 12, &headerSize, 4);
    std::memcpy(out.data() + 16, &offset, 4);
    for (const auto& p : properties) {
        out.insert(out.end(), p.begin(), p.end());
        out.push_back(0);
    }
    return out;
}

// The same bytes pass only in the mode matching their form. The kernel form also needs port 0 and
// the kernel group, and the udev form needs credentials with uid 0.
TEST(UeventParsing, SendersThatMayNotSpeakAreIgnored) {
    auto kernelAdd = fixture("001-add-usb_device.bin");
    const UeventSender forgedPort{4242, kUeventGroupKernel, true, 0};
    const UeventSender wrongGroup{0, kUeventGroupUdev, true, 0};
    EXPECT_TRUE(parseUeventMessage(kernelAdd, kKernel, false));
    EXPECT_FALSE(parseUeventMessage(kernelAdd, forgedPort, false));
    EXPECT_FALSE(parseUeventMessage(kernelAdd, wrongGroup, false));
    EXPECT_FALSE(parseUeventMessage(kernelAdd, kKernel, true));  // udev mode wants udev's form

    auto udevAdd = udevMessage({"ACTION=add", "DEVPATH=/devices/pci0000:00/0000:00:03.0/usb1/1-4", "SUBSYSTEM=usb"});
    const UeventSender udevRoot{3131, kUeventGroupUdev, true, 0};
    const UeventSender udevUser{3131, kUeventGroupUdev, true, 1000};
    const UeventSender udevNoCreds{3131, kUeventGroupUdev, false, 0};
    auto event = parseUeventMessage(udevAdd, udevRoot, true);
    ASSERT_TRUE(event);
    EXPECT_TRUE(event->isAdd);
    EXPECT_EQ("/devices/pci0000:00/0000:00:03.0/usb1/1-4", event->devicePath);
    EXPECT_FALSE(parseUeventMessage(udevAdd, udevUser, true));
    EXPECT_FALSE(parseUeventMessage(udevAdd, udevNoCreds, true));
    EXPECT_FALSE(parseUeventMessage(udevAdd, udevRoot, false));  // kernel mode wants the kernel's form
}

// Each rejected message differs from an accepted one in one way: action change, another magic, no
// DEVPATH, an empty property where ACTION was, fewer bytes than the header, or an offset past the
// end.
TEST(UeventParsing, UdevFormTable) {
    const UeventSender udevRoot{3131, kUeventGroupUdev, true, 0};
    auto remove = parseUeventMessage(udevMessage({"ACTION=remove", "DEVPATH=/devices/x/usb2/2-7"}), udevRoot, true);
    ASSERT_TRUE(remove);
    EXPECT_FALSE(remove->isAdd);
    EXPECT_FALSE(parseUeventMessage(udevMessage({"ACTION=change", "DEVPATH=/devices/x/usb2/2-7"}), udevRoot, true));
    EXPECT_FALSE(parseUeventMessage(udevMessage({"ACTION=add", "DEVPATH=/devices/x/usb2/2-7"}, 0xcafefeed),
                                    udevRoot, true));
    EXPECT_FALSE(parseUeventMessage(udevMessage({"ACTION=add", "SUBSYSTEM=usb"}), udevRoot, true));
    EXPECT_FALSE(parseUeventMessage(udevMessage({"", "DEVPATH=/devices/x/usb2/2-7"}), udevRoot, true));
    auto truncated = udevMessage({"ACTION=add", "DEVPATH=/devices/x/usb2/2-7"});
    truncated.resize(30);
    EXPECT_FALSE(parseUeventMessage(truncated, udevRoot, true));
    auto badOffset = udevMessage({"ACTION=add", "DEVPATH=/devices/x/usb2/2-7"});
    std::uint32_t far = 100000;
    // Host byte order, as udevMessage stored it, so the parser reads 100000.
    std::memcpy(badOffset.data() + 16, &far, 4);
    EXPECT_FALSE(parseUeventMessage(badOffset, udevRoot, true));
    // Properties without terminators stay inside the bytes received.
    auto unterminated = udevMessage({"ACTION=add"});
    std::string path = "DEVPATH=/devices/x/usb2/2-7";
    unterminated.insert(unterminated.end(), path.begin(), path.end());
    // DEVPATH is the last bytes received with no NUL after it, yet its value is read up to the end
    // of the buffer.
    auto event = parseUeventMessage(unterminated, udevRoot, true);
    ASSERT_TRUE(event);
    EXPECT_EQ("/devices/x/usb2/2-7", event->devicePath);
}

// The forging socket binds with port 0, so the kernel picks its port; its messages then carry that
// port, not the kernel's 0, and a kernel-mode monitor must drop them.
TEST(HotplugMonitorSocket, ForgedKernelMessageFromALocalProcessChangesNothing) {
    HotplugQueue queue;
    HotplugMonitor monitor(queue, false);
    monitor.start();
    std::this_thread::sleep_for(300ms);  // let it bind
    int sender = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    ASSERT_GE(sender, 0);
    sockaddr_nl self{};
    self.nl_family = AF_NETLINK;
    ASSERT_EQ(0, bind(sender, reinterpret_cast<sockaddr*>(&self), sizeof(self)));
    sockaddr_nl group{};
    group.nl_family = AF_NETLINK;
    group.nl_groups = kUeventGroupKernel;
    auto forged = fixture("001-add-usb_device.bin");
    ssize_t sent = -1;
    for (int i = 0; i < 5; ++i) {
        sent = sendto(sender, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof(group));
    }
    close(sender);
    // If the host refuses the multicast, nothing reached the monitor and the empty queue would
    // prove nothing.
    if (sent < 0) GTEST_SKIP() << "this host does not let us multicast uevents: " << strerror(errno);
    std::this_thread::sleep_for(1500ms);
    monitor.stop();
    EXPECT_TRUE(queue.empty());
}

// Calls are kept in order as "+path", "-path" or "rescan", so one vector comparison checks both
// which calls came and their order.
class RecordingActions : public HotplugActions {
public:
    void deviceAdded(const std::string& path) override { seen.push_back("+" + path); }
    void deviceRemoved(const std::string& path) override { seen.push_back("-" + path); }
    void rescanDevices() override { seen.push_back("rescan"); }
    std::vector<std::string> seen;
};

TEST(HotplugWorker, HandlesEventsInOrderAndEndsOnStop) {
    HotplugQueue queue;
    RecordingActions actions;
    HotplugWorker worker(queue, actions);
    queue.push(std::make_unique<HotplugEvent>(HotplugEvent{"/devices/a/usb1/1-1", true}));
    // A rescan after lost messages waits behind what came before the loss.
    queue.push(std::make_unique<HotplugEvent>(HotplugEvent{"", false, true}));
    queue.push(std::make_unique<HotplugEvent>(HotplugEvent{"/devices/a/usb1/1-1", false}));
    worker.start();
    // Waiting for the queue to drain before stop keeps the recorded list complete when compared.
    queue.waitDrained();
    worker.stop();
    EXPECT_EQ((std::vector<std::string>{"+/devices/a/usb1/1-1", "rescan", "-/devices/a/usb1/1-1"}), actions.seen);
}

}  // namespace
}  // namespace tavlink
