// Runs on the host against the daemon in the QEMU guest (vm lane): lists the
// devices over the forwarded port and compares every device-info field it can
// with the guest's own sysfs, copied by the case into TAVLINK_VM_SNAPSHOT.
// TAVLINK_VM_PORT is the forwarded port; TAVLINK_VM_EXPECT the sysfs names of
// the devices the daemon should list, separated by blanks.
#include <dirent.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/protocol_client.h"
#include "tests/vm/host/guest_client.h"

namespace {

using tavlink::test::ProtocolClient;
using namespace tavlink::vmtest;
using namespace std::chrono_literals;

constexpr std::size_t kDeviceInfoSize = 539;

// One device of the snapshot: DIR/<name>/<attribute>.
struct SysfsDevice {
    std::string dir;
    std::string name;

    std::string raw(const std::string& attribute) const {
        // Binary mode keeps every byte of the "descriptors" attribute, which firstInterface and
        // the descriptor checks read by offset.
        std::ifstream file(dir + "/" + name + "/" + attribute, std::ios::binary);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }
    std::string line(const std::string& attribute) const {
        // Keeps the text up to the first newline; without one, find gives npos and substr keeps
        // the whole text.
        std::string text = raw(attribute);
        return text.substr(0, text.find('\n'));
    }
    // stoul throws on empty or non-numeric text, so a missing attribute ends the test with an
    // exception rather than a mismatch.
    unsigned hex(const std::string& attribute) const { return std::stoul(line(attribute), nullptr, 16); }
    unsigned number(const std::string& attribute) const { return std::stoul(line(attribute), nullptr, 10); }
};

// The parent hub's sysfs name: "1-3.1" -> "1-3", "1-3" -> "usb1".
std::string parentName(const std::string& name) {
    std::size_t dot = name.rfind('.');
    // "1-3.1" has its last dot at 3, giving "1-3"; a name without a dot is on a root port, so its
    // parent is "usb" plus the bus number before the dash.
    if (dot != std::string::npos) return name.substr(0, dot);
    return "usb" + name.substr(0, name.find('-'));
}

unsigned portOf(const std::string& name) {
    // The port is the number after the last '.' or '-': "1-3.1" gives 1, "1-3" gives 3.
    std::size_t cut = name.find_last_of(".-");
    return std::stoul(name.substr(cut + 1));
}

// First interface descriptor (type 4) of the first configuration.
std::string firstInterface(const std::string& descriptors) {
    // The sysfs descriptors start with the 18-byte device descriptor; the configuration's
    // descriptors follow it.
    std::size_t at = 18;
    while (at + 1 < descriptors.size()) {
        auto length = static_cast<unsigned char>(descriptors[at]);
        // A zero bLength would never advance the walk, so it ends the search.
        if (length == 0) break;
        if (descriptors[at + 1] == 4 && at + 8 <= descriptors.size()) return descriptors.substr(at, 9);
        at += length;
    }
    return {};
}

std::map<std::uint32_t, ClientMessage> listDevices(ProtocolClient& client) {
    ClientMessage request = ClientMessage::of(kListDevices);
    request.context = {7, 8, 9, 10, 11};
    EXPECT_TRUE(client.send(request));
    std::map<std::uint32_t, ClientMessage> infos;
    // No end marker follows the last device: a quiet second ends the list.
    for (auto wait = 15000ms; auto info = client.receiveType(kDeviceInfo, wait); wait = 1000ms) {
        EXPECT_EQ(info->context, request.context);
        EXPECT_EQ(info->payload.size(), kDeviceInfoSize);
        // The word at 132 is compared with addressOf(name) below; a repeated address would
        // overwrite the earlier entry and shrink the count.
        infos[info->payloadU32(132)] = *info;
    }
    return infos;
}

TEST(GuestDeviceList, EveryFieldMatchesTheGuestsSysfs) {
    const std::string snapshot = env("TAVLINK_VM_SNAPSHOT");
    ASSERT_FALSE(snapshot.empty());
    std::vector<std::string> expected;
    std::istringstream names(env("TAVLINK_VM_EXPECT"));
    for (std::string name; names >> name;) expected.push_back(name);

    ProtocolClient client;
    ASSERT_TRUE(connectToGuest(client));
    ASSERT_TRUE(client.hello("vm-check", "host", {5, 6, 0}));
    std::map<std::uint32_t, ClientMessage> infos = listDevices(client);
    // Equal counts, together with each expected name being found, mean the daemon listed no extra
    // devices.
    ASSERT_EQ(infos.size(), expected.size());

    for (const std::string& name : expected) {
        SCOPED_TRACE(name);
        SysfsDevice device{snapshot, name};
        auto found = infos.find(addressOf(name));
        ASSERT_NE(found, infos.end());
        const ClientMessage& info = found->second;
        const auto& p = info.payload;
        std::string descriptors = device.raw("descriptors");
        ASSERT_GE(descriptors.size(), 18u + 9u);

        // Vendor and product ids are little-endian in the first four payload bytes.
        EXPECT_EQ(p[0] | p[1] << 8, static_cast<int>(device.hex("idVendor")));
        EXPECT_EQ(p[2] | p[3] << 8, static_cast<int>(device.hex("idProduct")));
        std::string manufacturer = device.line("manufacturer");
        // Underscores in the guest's manufacturer string become spaces before the comparison.
        for (char& c : manufacturer) c = c == '_' ? ' ' : c;
        EXPECT_EQ(info.payloadText(4, 64), manufacturer);
        EXPECT_EQ(info.payloadText(68, 64), device.line("product"));
        EXPECT_EQ(p[136], 1) << "state: available";
        // Byte 17 is the device descriptor's last byte; byte 22 is byte 4 of the configuration
        // descriptor that starts at 18.
        EXPECT_EQ(p[221], static_cast<unsigned char>(descriptors[17])) << "bNumConfigurations";
        EXPECT_EQ(p[222], static_cast<unsigned char>(descriptors[22])) << "bNumInterfaces";
        std::string interface = firstInterface(descriptors);
        ASSERT_EQ(interface.size(), 9u);
        // Bytes 5 to 7 of the interface descriptor hold its class, subclass and protocol.
        EXPECT_EQ(p[223], static_cast<unsigned char>(interface[5])) << "bInterfaceClass";
        EXPECT_EQ(p[224], static_cast<unsigned char>(interface[6])) << "bInterfaceSubClass";
        EXPECT_EQ(p[225], static_cast<unsigned char>(interface[7])) << "bInterfaceProtocol";
        EXPECT_EQ(info.payloadText(306, 128), device.line("serial"));
        EXPECT_EQ(p[498], 0) << "HideClientInfo";
        EXPECT_EQ(p[499], portOf(name));
        // For a device on a root port, the expected parent is the root hub, named "usbN".
        EXPECT_EQ(info.payloadU32(500), addressOf(parentName(name)));
        // bDeviceClass 9 marks a hub; only a hub's sysfs maxchild is compared, and any other
        // device must report zero ports.
        bool hub = static_cast<unsigned char>(descriptors[4]) == 9;
        EXPECT_EQ(p[538], hub ? device.number("maxchild") : 0u) << "port count";
        EXPECT_EQ(info.payloadText(226, 64), "") << "no holder";
    }
}

}  // namespace
