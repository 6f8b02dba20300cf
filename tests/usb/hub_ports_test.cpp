// Hub port status, power and class requests, and port claims, against
// simulated hubs in a fixture tree captured from a real kernel.
#include "usb/hub_ports.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "runtime/platform_paths.h"
#include "tests/support/log_capture.h"
#include "tests/support/simulated_hub.h"
#include "tests/support/temp_dir.h"
#include "tests/support/usb_fixture_tree.h"
#include "usb/managed_device_list.h"

namespace tavlink {
namespace {

using test::HubModel;
using test::SimulatedHub;

// Both halves of a USB 3 hub pair carry this Container ID; a hub with a different one is not taken
// as the other half.
constexpr std::array<std::uint8_t, 16> kContainer = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// If usbfs is empty, list substitutes a fresh plain simulated device; an empty parentHub stays
// empty.
struct Record {
    std::uint32_t address = 0;
    std::uint32_t parentHubAddress = 0;
    std::uint8_t port = 0;
    DeviceSpeed speed = DeviceSpeed::High;
    UsbfsHandle usbfs;
    UsbfsHandle parentHub;
    std::string sysfsPath;
};

class HubPorts : public ::testing::Test {
protected:
    void SetUp() override {
        tree_ = std::make_unique<test::UsbFixtureTree>(dir_.path() + "/root");
        platform::setRoots(tree_->roots());
        // Nodes of hubs the test made answer as those hubs; any other node is a plain device.
        setUsbfsOpener([this](const std::string& path, int) -> UsbfsHandle {
            auto it = nodes_.find(path);
            return it != nodes_.end() ? it->second->open() : test::SimulatedUsbDevice::create()->open();
        });
    }
    // The device list, powered-off ports, opener and roots are process-wide, so each is reset to
    // keep one test's devices out of the next.
    void TearDown() override {
        test::clearDeviceList();
        clearPoweredOffPorts();
        setUsbfsOpener({});
        platform::setRoots({});
    }

    // A hub answering at the node of that sysfs name.
    SimulatedHub& hubAt(const std::string& node, HubModel model) {
        // Each hub has its own unique_ptr, so the returned reference stays valid as hubs_ grows.
        // nodes_ keys the hub by its full node path under the fixture dev directory.
        hubs_.push_back(std::make_unique<SimulatedHub>(std::move(model)));
        nodes_[tree_->devDir() + "/bus/usb/" + node] = hubs_.back().get();
        return *hubs_.back();
    }

    void list(const Record& r) {
        auto device = std::make_unique<ManagedDevice>();
        device->address = r.address;
        device->parentHubAddress = r.parentHubAddress;
        device->port = r.port;
        device->speed = r.speed;
        device->usbfs = r.usbfs ? r.usbfs : test::SimulatedUsbDevice::create()->open();
        device->parentHub = r.parentHub;
        device->sysfsPath = r.sysfsPath;
        listManagedDevice(std::move(device));
    }

    // The root hub usb1 managed at address 1 (its node 001/001), and the keyboard 1-1 on its port 1.
    SimulatedHub& rootHubWithKeyboard(HubModel model) {
        SimulatedHub& hub = hubAt("001/001", std::move(model));
        list({1, 0, 0, DeviceSpeed::High, hub.open(), nullptr, tree_->deviceDir("usb1")});
        // The keyboard reaches hub 1 through a second handle of the same node.
        list({11, 1, 1, DeviceSpeed::High, nullptr, hub.open(), tree_->deviceDir("1-1")});
        return hub;
    }

    test::TempDir dir_;
    std::unique_ptr<test::UsbFixtureTree> tree_;
    std::vector<std::unique_ptr<SimulatedHub>> hubs_;
    std::map<std::string, SimulatedHub*> nodes_;
};

struct StatusAnswer {
    std::int32_t result = 0;
    std::uint16_t status = 0;
    int calls = 0;
};

// The two bytes start as 0xee, so any byte the worker leaves alone shows. They are read
// little-endian, so hub status 0x0103 arrives as 03 01. The callback must run before the worker
// returns for calls to count it.
StatusAnswer portStatus(std::uint32_t address) {
    StatusAnswer answer;
    std::uint8_t status[2] = {0xee, 0xee};
    PortStatusRequest request;
    request.deviceAddress = address;
    request.status = status;
    request.callback = [&](std::int32_t result, UserData) {
        answer.result = result;
        ++answer.calls;
    };
    hubPortStatusWorker(std::move(request));
    answer.status = static_cast<std::uint16_t>(status[0] | status[1] << 8);
    return answer;
}

// Only 132 has a parent hub handle and asks the hub, getting 4 bytes. The rest get -19 (no such
// device) and a status built from their speed. 0x0103 is connected, enabled and powered; Low adds
// 0x0200 and High 0x0400, as in USB 2.0 port status. Unlisted 99 gets 0, not the fill.
TEST_F(HubPorts, PortStatusComesFromTheParentHubOrFromTheSpeed) {
    SimulatedHub& hub = hubAt("001/004", HubModel::qemuHub());
    hub.setPortStatus(2, 0x0103);
    list({132, 13, 2, DeviceSpeed::Full, nullptr, hub.open(), ""});
    struct Case {
        std::uint32_t address;
        std::int32_t result;
        std::uint16_t status;
    };
    list({60, 13, 1, DeviceSpeed::Low, nullptr, nullptr, ""});
    list({61, 13, 1, DeviceSpeed::Full, nullptr, nullptr, ""});
    list({62, 13, 1, DeviceSpeed::High, nullptr, nullptr, ""});
    list({63, 13, 1, DeviceSpeed::Super, nullptr, nullptr, ""});
    const Case cases[] = {{132, 4, 0x0103}, {60, -19, 0x0303}, {61, -19, 0x0103},
                          {62, -19, 0x0503}, {63, -19, 0x0103}, {99, -19, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        StatusAnswer answer = portStatus(c.address);
        EXPECT_EQ(answer.calls, 1);
        EXPECT_EQ(answer.result, c.result);
        EXPECT_EQ(answer.status, c.status);
    }
    // A class GET_STATUS to the port recipient (0xa3) for port 2, asking 4 bytes.
    ASSERT_EQ(hub.requests().size(), 1u);
    SimulatedHub::Request asked = hub.requests()[0];
    EXPECT_EQ(asked.bmRequestType, 0xa3);
    EXPECT_EQ(asked.bRequest, 0);
    EXPECT_EQ(asked.wIndex, 2);
    EXPECT_EQ(asked.wLength, 4);
}

TEST_F(HubPorts, ShortAnswersAreReadOnlyAsFarAsTheyGo) {
    HubModel model = HubModel::qemuHub();
    // With a one-byte answer the result is 1, but the status comes back 0: neither the 0xee fill
    // nor the low byte 0x03.
    model.shortReplies = 1;
    SimulatedHub& hub = hubAt("001/004", model);
    hub.setPortStatus(2, 0x0103);
    list({132, 13, 2, DeviceSpeed::Full, nullptr, hub.open(), ""});
    StatusAnswer answer = portStatus(132);
    EXPECT_EQ(answer.result, 1);
    EXPECT_EQ(answer.status, 0);

    // For this model's descriptor, four bytes are too few for a summary and five yield 8 ports and
    // power switching 1.
    for (int cut : {4, 5}) {
        SCOPED_TRACE(cut);
        HubModel shortened = HubModel::qemuHub();
        shortened.shortReplies = cut;
        SimulatedHub other(shortened);
        UsbfsHandle node = other.open();
        std::optional<HubDescriptorSummary> summary = readHubDescriptor(*node);
        ASSERT_EQ(summary.has_value(), cut == 5);
        if (summary) {
            EXPECT_EQ(summary->portCount, 8);
            EXPECT_EQ(summary->powerSwitching, 1);
        }
    }
}

// Power-on comes after 132 is no longer listed, so hub 13 and port 2 must come from what
// poweredOffPorts kept.
TEST_F(HubPorts, PowerOffThenOnAfterTheDeviceLeftReachesTheSamePort) {
    SimulatedHub& hub = hubAt("001/004", HubModel::qemuHub());
    list({13, 1, 3, DeviceSpeed::Full, hub.open(), nullptr, tree_->deviceDir("1-3")});
    list({132, 13, 2, DeviceSpeed::Full, nullptr, hub.open(), tree_->deviceDir("1-3.2")});
    hub.setPortStatus(2, 0x0103);

    EXPECT_EQ(switchHubPortPower(132, false), 0);
    EXPECT_EQ(hub.portStatus(2), 0);
    unlistManagedDevice(132).reset();  // without power the device leaves
    EXPECT_EQ(switchHubPortPower(132, true), 0);
    EXPECT_EQ(hub.portStatus(2) & hub.powerBit(), hub.powerBit());
    ASSERT_EQ(hub.powerRequests().size(), 2u);
    // bRequest 1 is CLEAR_FEATURE and 3 is SET_FEATURE.
    EXPECT_EQ(hub.powerRequests()[0].bRequest, 1);
    EXPECT_EQ(hub.powerRequests()[1].bRequest, 3);
    for (const auto& r : hub.powerRequests()) EXPECT_EQ(r.wIndex, 2);
    ASSERT_EQ(poweredOffPorts().size(), 1u);
    EXPECT_EQ(poweredOffPorts()[0].parentHubAddress, 13u);
}

// -19 covers an unlisted device, no parent address and port 0. A parent address with no managed
// hub gives -1 and is the only failure logged.
TEST_F(HubPorts, PowerFailuresTellWhatWasMissing) {
    list({50, 0, 0, DeviceSpeed::High, nullptr, nullptr, ""});  // no parent hub
    list({51, 77, 0, DeviceSpeed::High, nullptr, nullptr, ""});  // port 0
    list({52, 77, 4, DeviceSpeed::High, nullptr, nullptr, ""});  // hub 77 is not managed
    test::LogCapture log;
    EXPECT_EQ(switchHubPortPower(99, false), -19);  // never switched, not managed
    EXPECT_EQ(switchHubPortPower(50, false), -19);
    EXPECT_EQ(switchHubPortPower(51, false), -19);
    EXPECT_EQ(switchHubPortPower(52, false), -1);
    // Only a hub that could not be asked is logged.
    EXPECT_EQ(log.count("switchHubPortPower failed"), 1u) << log.text();
    EXPECT_EQ(log.count("switchHubPortPower failed -1"), 1u) << log.text();
}

TEST_F(HubPorts, UsbThreeHubPairSwitchesBothHalves) {
    SimulatedHub& high = rootHubWithKeyboard(HubModel::highSpeedHalf(kContainer));
    HubModel superModel = HubModel::superSpeedHalf(kContainer);
    // The superspeed half refuses, so the call returns its -1 even though the high-speed half
    // turned port 1 off.
    superModel.refusesPower = true;  // the other half's answer is the result
    SimulatedHub& super = hubAt("002/001", superModel);

    EXPECT_EQ(switchHubPortPower(11, false), -1);
    ASSERT_EQ(high.powerRequests().size(), 1u);
    ASSERT_EQ(super.powerRequests().size(), 1u);
    EXPECT_EQ(super.powerRequests()[0].wIndex, 1);
    EXPECT_EQ(high.portStatus(1), 0);

    // Each half is asked for its own kind of hub descriptor.
    auto askedFor = [](const SimulatedHub& hub, std::uint16_t value) {
        for (const auto& r : hub.requests()) {
            if (r.bmRequestType == 0xa0 && r.wValue == value) return true;
        }
        return false;
    };
    EXPECT_TRUE(askedFor(super, 0x2a00));
    EXPECT_FALSE(askedFor(super, 0x2900));
    EXPECT_TRUE(askedFor(high, 0x2900));
    EXPECT_FALSE(askedFor(high, 0x2a00));
}

// The power-off succeeds and reaches only the high-speed hub when there is no second hub, or when
// it differs in one Container ID bit or has 7 ports instead of 4. Earlier hubs stay in hubs_ but
// are unreachable once nodes_ is cleared.
TEST_F(HubPorts, NoCompanionUnlessEverythingMatchesAndNeverTheHubItself) {
    struct Case {
        const char* name;
        bool otherHalf;
        std::array<std::uint8_t, 16> otherId;
        std::uint8_t otherPorts;
    };
    std::array<std::uint8_t, 16> differentId = kContainer;
    differentId[15] ^= 1;
    const Case cases[] = {{"only the hub itself", false, kContainer, 4},
                          {"another Container ID", true, differentId, 4},
                          {"another port count", true, kContainer, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::clearDeviceList();
        clearPoweredOffPorts();
        nodes_.clear();
        SimulatedHub& high = rootHubWithKeyboard(HubModel::highSpeedHalf(kContainer));
        SimulatedHub* other = nullptr;
        if (c.otherHalf) {
            HubModel model = HubModel::superSpeedHalf(c.otherId);
            // Byte 2 of a hub descriptor is its port count.
            model.hubDescriptor[2] = c.otherPorts;
            other = &hubAt("002/001", model);
        }
        EXPECT_EQ(switchHubPortPower(11, false), 0);
        EXPECT_EQ(high.powerRequests().size(), 1u);
        if (other) {
            EXPECT_TRUE(other->powerRequests().empty());
        }
    }
}

TEST_F(HubPorts, HubClassRequestsGoToTheAddressedHubAndPowerChangesToBothHalves) {
    SimulatedHub& high = rootHubWithKeyboard(HubModel::highSpeedHalf(kContainer));
    SimulatedHub& super = hubAt("002/001", HubModel::superSpeedHalf(kContainer));
    auto send = [](std::uint8_t type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                   std::uint8_t* in, std::uint16_t length) {
        // 99 remains if the callback never runs.
        std::int32_t result = 99;
        HubControlRequest r;
        r.deviceAddress = 1;
        r.bmRequestType = type;
        r.bRequest = request;
        r.wValue = value;
        r.wIndex = index;
        r.wLength = length;
        r.inData = in;
        r.callback = [&](std::int32_t rc, UserData) { result = rc; };
        hubControlWorker(std::move(r));
        return result;
    };
    std::uint8_t descriptor[16] = {};
    // GET_DESCRIPTOR (6) for the hub descriptor goes only to hub 1, which answers 9 bytes with
    // type 0x29 and 4 ports.
    EXPECT_EQ(send(0xa0, 6, 0x2900, 0, descriptor, 16), 9);
    EXPECT_EQ(descriptor[1], 0x29);
    EXPECT_EQ(descriptor[2], 4);
    EXPECT_TRUE(super.requests().empty());
    // CLEAR_FEATURE of port power (feature 8) on port 3 is a power change, so both halves receive
    // it.
    EXPECT_EQ(send(0x23, 1, 8, 3, nullptr, 0), 0);
    EXPECT_EQ(high.powerRequests().size(), 1u);
    EXPECT_EQ(super.powerRequests().size(), 1u);
    // A hub that is not managed answers nothing.
    HubControlRequest gone;
    gone.deviceAddress = 42;
    std::int32_t result = 0;
    gone.callback = [&](std::int32_t rc, UserData) { result = rc; };
    hubControlWorker(std::move(gone));
    EXPECT_EQ(result, -19);
}

// 99 is unlisted and logs error 19, and 50 has no parent hub and logs nothing. A second claim of
// port 2 gives error 16, and a second release gives error 22.
TEST_F(HubPorts, PortClaimsAreLoggedAndEndWithTheDevice) {
    SimulatedHub& hub = hubAt("001/004", HubModel::qemuHub());
    list({132, 13, 2, DeviceSpeed::Full, nullptr, hub.open(), ""});
    list({50, 0, 0, DeviceSpeed::High, nullptr, nullptr, ""});
    test::LogCapture log;
    claimDevicePort(99);
    claimDevicePort(50);
    claimDevicePort(132);
    claimDevicePort(132);
    releaseDevicePort(132);
    releaseDevicePort(132);
    const std::string text = log.text();
    for (const char* line : {"Warning, error 19 dynamically CLAIMing port for device 99, No such device",
                             "Dynamically CLAIMed port 2 for device 132",
                             "Warning, error 16 dynamically CLAIMing port 2 for device 132, Device or resource busy",
                             "Dynamically RELEASEd port 2 for device 132",
                             "Warning, error 22 dynamically RELEASEing port 2 for device 132, Invalid argument"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    EXPECT_EQ(text.find("device 50"), std::string::npos);

    // Unlisting 132 closes its parent hub handle, and the claim on port 2 ends with it.
    claimDevicePort(132);
    EXPECT_EQ(hub.device()->claimedPorts(), std::vector<unsigned>{2});
    unlistManagedDevice(132).reset();  // unmanaged: its parent hub node closes
    EXPECT_TRUE(hub.device()->claimedPorts().empty());
}

}  // namespace
}  // namespace tavlink
