/*
 * Builds device-info, bind-result, user-text and server-announcement messages through the server's
 * builders and compares each payload byte by byte with one written out by offset. The device
 * fields come from a keyboard in a sysfs fixture tree, including its raw descriptors. The Builders
 * fixture loads a config file from a fresh temporary directory and sets the process-wide
 * serverState fields the builders read. TearDown resets those fields and the nickname lookup,
 * because both would otherwise carry into the next test.
 */
#include "server/message_builders.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "runtime/config_store.h"
#include "runtime/server_state.h"
#include "tests/support/log_capture.h"
#include "tests/support/socket_address.h"
#include "tests/support/temp_dir.h"
#include "usb/nickname_lookup.h"

namespace tavlink {
namespace {

// If the file cannot be opened, the two iterators meet at once and the result is an empty vector.
std::vector<std::uint8_t> fixtureDescriptors(const std::string& device) {
    std::ifstream in(std::string(TAVLINK_FIXTURES) + "/sysfs-qemu/sys/devices/pci0000:00/0000:00:03.0/usb1/" + device +
                         "/descriptors",
                     std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes no terminator; it relies on the zero-filled payload for one, and text must fit inside p
// from at.
void put(std::vector<std::uint8_t>& p, std::size_t at, std::string_view text) {
    std::memcpy(p.data() + at, text.data(), text.size());
}
// Little-endian: for v = 132 the four bytes are 0x84, 0, 0, 0.
void put32(std::vector<std::uint8_t>& p, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The keyboard behind the hub, as the fixture tree shows it.
DeviceInfoFields keyboard() {
    DeviceInfoFields f;
    f.address = 132;
    f.vendorId = 0x0627;
    f.productId = 0x0001;
    f.state = 1;
    f.manufacturer = "QEMU";
    f.product = "QEMU USB Keyboard";
    f.serial = "68284-0000:00:03.0-3.2";
    f.descriptors = fixtureDescriptors("1-1");
    f.port = 2;
    f.parentHubAddress = 13;
    // Bytes 0xa0 to 0xaf are all distinct, so a shifted or reversed copy fails the comparison.
    for (int i = 0; i < 16; ++i) f.parentHubContainerId[i] = static_cast<std::uint8_t>(0xa0 + i);
    return f;
}

// What a client must receive for keyboard(), written out by offset.
std::vector<std::uint8_t> keyboardPayload() {
    // Every byte not set below must come out zero, and those zeros also end each text field.
    std::vector<std::uint8_t> p(539, 0);
    // Vendor 0x0627 and product 0x0001, each as two little-endian bytes.
    p[0] = 0x27, p[1] = 0x06, p[2] = 0x01, p[3] = 0x00;
    put(p, 4, "QEMU");
    put(p, 68, "QEMU USB Keyboard");
    // Device address at 132 and the state, 1, at 136.
    put32(p, 132, 132);
    p[136] = 1;
    p[221] = 1;                           // bNumConfigurations
    p[222] = 1;                           // bNumInterfaces
    p[223] = 3, p[224] = 1, p[225] = 1;   // HID boot keyboard
    put(p, 306, "68284-0000:00:03.0-3.2");
    // Port at 499 and the parent hub's address, 13, at 500.
    p[499] = 2;
    put32(p, 500, 13);
    for (int i = 0; i < 16; ++i) p[504 + i] = static_cast<std::uint8_t>(0xa0 + i);
    return p;
}

// Copies exactly payloadLength bytes, so a failing comparison prints both payloads in full.
std::vector<std::uint8_t> payloadOf(const ProtocolMessage& m) {
    return {m.payload(), m.payload() + m.payloadLength()};
}

class Builders : public ::testing::Test {
protected:
    void SetUp() override {
        // The load must return 1 for a config file in this test's own temporary directory.
        ASSERT_EQ(configStore().loadConfig(dir_.file("config.ini").c_str(), false), 1);
        serverState().hideClientInfo = false;
        // Gives $SERIAL$ expansion and the bind result's trailing field a known text.
        serverState().hardwareId = "nb525400123456";
    }
    void TearDown() override {
        setNicknameLookup({});
        serverState().hideClientInfo = false;
        serverState().hardwareId.clear();
    }
    test::TempDir dir_;
};

TEST_F(Builders, DeviceInfoOfAnAvailableDevice) {
    // With no holder and no request, the header stays zero apart from type 16 and the length.
    MessagePtr m = buildDeviceInfoMessage(keyboard(), nullptr, nullptr);
    EXPECT_EQ(m->type(), 16);
    EXPECT_EQ(m->payloadLength(), 539u);
    EXPECT_EQ(m->reserved(), 0u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(m->context(i), 0u);
    EXPECT_EQ(m->deviceAddress(), 0u);
    EXPECT_EQ(payloadOf(*m), keyboardPayload());
}

TEST_F(Builders, DeviceInfoAnswerEchoesTheRequest) {
    // Only the request's five contexts and its device address are copied into the answer. The
    // payload is unchanged from the unprompted case.
    MessagePtr request = ProtocolMessage::create(9, 0);
    for (int i = 0; i < 5; ++i) request->setContext(i, 0x1000u + i);
    request->setDeviceAddress(77);
    MessagePtr m = buildDeviceInfoMessage(keyboard(), nullptr, request.get());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(m->context(i), 0x1000u + i);
    EXPECT_EQ(m->deviceAddress(), 77u);
    EXPECT_EQ(payloadOf(*m), keyboardPayload());
}

// value() throws if the text does not parse, so a bad case address stops the test.
sockaddr_storage holderAddress(const char* text) { return test::socketAddress(text).value(); }

TEST_F(Builders, DeviceInfoOfABoundDeviceByHolderAddress) {
    struct Case {
        const char* what;
        sockaddr_storage peer;
        std::vector<std::uint8_t> at153;
        std::vector<std::uint8_t> at290;
    } cases[] = {
        {"IPv4", holderAddress("192.168.7.9"), {192, 168, 7, 9}, std::vector<std::uint8_t>(16, 0)},
        {"IPv4-mapped", holderAddress("::ffff:10.1.2.3"), {10, 1, 2, 3}, std::vector<std::uint8_t>(16, 0)},
        {"IPv6", holderAddress("fd00::1:2"), {0, 0, 0, 0}, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2}},
    };
    // Setting hide changes only byte 498. The holder's address, id and host are expected either
    // way.
    for (bool hide : {false, true}) {
        serverState().hideClientInfo = hide;
        for (const Case& c : cases) {
            DeviceHolder holder;
            holder.uuid.emplace();
            for (int i = 0; i < 16; ++i) (*holder.uuid)[i] = static_cast<std::uint8_t>(i + 1);
            holder.peerAddress = c.peer;
            holder.clientId = "client-7";
            holder.clientHost = "laptop";
            DeviceInfoFields device = keyboard();
            // A bound device: state 3 at 136, then the holder's uuid, bytes 1 to 16, at 137.
            device.state = 3;
            MessagePtr m = buildDeviceInfoMessage(device, &holder, nullptr);

            std::vector<std::uint8_t> want = keyboardPayload();
            want[136] = 3;
            for (int i = 0; i < 16; ++i) want[137 + i] = static_cast<std::uint8_t>(i + 1);
            std::copy(c.at153.begin(), c.at153.end(), want.begin() + 153);
            // Client id at 226, host at 434.
            put(want, 226, "client-7");
            std::copy(c.at290.begin(), c.at290.end(), want.begin() + 290);
            put(want, 434, "laptop");
            want[498] = hide ? 1 : 0;  // the holder's fields are sent either way
            EXPECT_EQ(payloadOf(*m), want) << c.what << " hide " << hide;
        }
    }
}

TEST_F(Builders, DeviceInfoTextsAndNickname) {
    // Answers only for the exact address, ids and the full 200-character serial, so this also
    // checks that the lookup gets the untruncated serial.
    setNicknameLookup([](std::uint32_t address, std::uint16_t vendor, std::uint16_t product, const std::string& serial) {
        return address == 132 && vendor == 0x627 && product == 1 && serial == std::string(200, 's')
                   ? std::string(100, 'n')
                   : std::string();
    });
    DeviceInfoFields device = keyboard();
    device.manufacturer = std::string(80, 'm');
    device.serial = std::string(200, 's');
    MessagePtr m = buildDeviceInfoMessage(device, nullptr, nullptr);
    const std::uint8_t* p = m->payload();
    // Each text is cut one byte short of its field to keep a terminator: 80 m's become 63, 100 n's
    // at 157 become 63, and 200 s's at 306 become 127.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 4)), std::string(63, 'm'));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 157)), std::string(63, 'n'));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 306)), std::string(127, 's'));
    // The last byte of the serial field, 306 to 433, stays zero as its terminator.
    EXPECT_EQ(p[433], 0);
}

TEST_F(Builders, DeviceInfoInterfaceClassWalk) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> descriptors;
        std::uint8_t cls, subclass, protocol;
        bool emptyLogged;
    };
    std::vector<std::uint8_t> audio = fixtureDescriptors("1-5");
    // Configuration, then an interface association (type 11), then the interface.
    std::vector<std::uint8_t> iad = fixtureDescriptors("1-1");
    // Offset 27 is just past the 18-byte device descriptor and the 9-byte configuration
    // descriptor. The 8-byte association goes there, and the walk must skip it to reach the
    // interface's 3, 1, 1.
    std::vector<std::uint8_t> association = {8, 11, 0, 2, 0x0e, 1, 0, 0};
    iad.insert(iad.begin() + 27, association.begin(), association.end());
    std::vector<std::uint8_t> truncated = fixtureDescriptors("1-1");
    truncated.resize(30);  // the interface descriptor ends before its class byte
    std::vector<std::uint8_t> configOnly = fixtureDescriptors("1-1");
    // Only the device and configuration descriptors remain, so the class bytes stay zero and the
    // empty-descriptor message is logged.
    configOnly.resize(27);
    std::vector<std::uint8_t> zeroLength = fixtureDescriptors("1-1");
    // A zero length byte where the interface begins still gives 3, 1, 1, but is logged as empty.
    zeroLength[27] = 0;
    Case cases[] = {
        {"audio control interface", audio, 1, 1, 4, false},
        {"after an association", iad, 3, 1, 1, false},
        {"cut inside the interface", truncated, 0, 0, 0, false},
        {"no interface", configOnly, 0, 0, 0, true},
        {"zero-length descriptor", zeroLength, 3, 1, 1, true},
        {"nothing read", {}, 0, 0, 0, true},
    };
    for (const Case& c : cases) {
        // A fresh capture for each case, so one case's message is not counted for the next.
        test::LogCapture log;
        DeviceInfoFields device = keyboard();
        device.descriptors = c.descriptors;
        MessagePtr m = buildDeviceInfoMessage(device, nullptr, nullptr);
        EXPECT_EQ(m->payload()[223], c.cls) << c.what;
        EXPECT_EQ(m->payload()[224], c.subclass) << c.what;
        EXPECT_EQ(m->payload()[225], c.protocol) << c.what;
        EXPECT_EQ(log.contains("Empty descriptor for device at address 132!"), c.emptyLogged) << c.what;
    }
}

TEST_F(Builders, BindResult) {
    std::vector<std::uint8_t> descriptors = fixtureDescriptors("1-1");
    MessagePtr m = buildBindResultMessage(132, 2, descriptors.data(), descriptors.size(), "SER", std::string(200, 'p'), -4);
    EXPECT_EQ(m->type(), 39);
    // The payload size is fixed whatever the descriptors' size: the result -4 goes at 0, the 2 at
    // 4 and the descriptors from 5.
    EXPECT_EQ(m->payloadLength(), 65878u);
    EXPECT_EQ(m->deviceAddress(), 132u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(m->context(i), 0u);
    std::vector<std::uint8_t> want(65878, 0);
    put32(want, 0, static_cast<std::uint32_t>(-4));
    want[4] = 2;
    std::copy(descriptors.begin(), descriptors.end(), want.begin() + 5);
    // The 200 p's come out as 121 characters at 65558, "SER" at 65686 and the hardwareId at 65814.
    put(want, 65558, std::string(121, 'p'));
    put(want, 65686, "SER");
    put(want, 65814, "nb525400123456");
    EXPECT_EQ(payloadOf(*m), want);
}

TEST_F(Builders, UserText) {
    // The payload is the text plus its terminator: 28 characters give 29 bytes, and "" gives 1.
    MessagePtr m = buildUserTextMessage("INSUFFICIENT_PERMISSIONS_MSG");
    EXPECT_EQ(m->type(), 24);
    EXPECT_EQ(m->payloadLength(), 29u);
    EXPECT_EQ(m->deviceAddress(), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m->payload()), 29),
              std::string("INSUFFICIENT_PERMISSIONS_MSG") + '\0');
    EXPECT_EQ(buildUserTextMessage("")->payloadLength(), 1u);
}

TEST_F(Builders, ServerAnnouncement) {
    ASSERT_TRUE(setConfigProperty("ServerName", "Hub $SERIAL$"));
    ASSERT_TRUE(setConfigProperty("Farlink", "1"));
    ASSERT_TRUE(setConfigProperty("FarlinkId", "111112"));  // leading "1"s are zero digits
    ASSERT_TRUE(setConfigProperty("FarlinkPin", "5Q"));     // 4*58+23 = 255
    MessagePtr m = buildServerAnnouncement();
    EXPECT_EQ(m->type(), 41);
    EXPECT_EQ(m->payloadLength(), 192u);
    std::vector<std::uint8_t> want(192, 0);
    put(want, 0, "Hub nb525400123456");
    put(want, 128, "nb525400123456");
    // Byte 169 is 1 in both halves of this test. Byte 170 follows Farlink. The id's value lands in
    // the last byte of 171 to 186 and the pin's in the last byte of 187 to 190.
    want[169] = 1;
    want[170] = 1;
    want[171 + 15] = 1;
    want[187 + 3] = 255;
    EXPECT_EQ(payloadOf(*m), want);

    // Undecodable or oversized identity texts leave their fields zero; byte 169 stays 1.
    ASSERT_TRUE(setConfigProperty("Farlink", "0"));
    ASSERT_TRUE(setConfigProperty("FarlinkId", "0OIl"));
    ASSERT_TRUE(setConfigProperty("FarlinkPin", "zzzzzzz"));
    m = buildServerAnnouncement();
    want[170] = 0;
    want[171 + 15] = 0;
    want[187 + 3] = 0;
    EXPECT_EQ(payloadOf(*m), want);
}

TEST_F(Builders, ServerNameForms) {
    struct Case {
        const char* name;
        const char* hostname;
        std::string expected;
    } cases[] = {
        {"$HOSTNAME$-usb", "box", "box-usb"},
        {"Hub $SERIAL$", nullptr, "Hub nb525400123456"},
        {"$HOSTNAME$ $SERIAL$", "box", "box $SERIAL$"},
        {"Plain", nullptr, "Plain"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(setConfigProperty("ServerName", c.name));
        if (c.hostname) {
            ASSERT_TRUE(setConfigProperty("Hostname", c.hostname));
        }
        MessagePtr m = buildServerAnnouncement();
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(m->payload())), c.expected) << c.name;
    }
    // A 300-character name is cut to 127 characters, leaving room for the terminator.
    ASSERT_TRUE(setConfigProperty("ServerName", std::string(300, 'x')));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buildServerAnnouncement()->payload())), std::string(127, 'x'));
}

}  // namespace
}  // namespace tavlink
