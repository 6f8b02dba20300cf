// Binding, releasing, taking over, removing and ignoring devices in-process:
// fixture sysfs devices on simulated usbfs nodes, clients on socketpairs, the
// requests through the handler table, the bind request thread and the
// DeviceManager job thread.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <mutex>
#include <thread>
#include <tuple>

#include "net/connection/connection_list.h"
#include "net/connection/connection_removal.h"
#include "net/connection/connection_timer.h"
#include "net/connection/connection_owner.h"
#include "net/wire/message_types.h"
#include "net/transport/tcp_transport.h"
#include "runtime/config_store.h"
#include "runtime/platform_paths.h"
#include "runtime/server_state.h"
#include "server/binding_list.h"
#include "server/device_manager.h"
#include "server/device_removal.h"
#include "server/device_snapshot.h"
#include "server/requests/bind_requests.h"
#include "server/requests/request_table.h"
#include "server/server_hook_environment.h"
#include "tests/support/device_request_payloads.h"
#include "tests/support/log_capture.h"
#include "tests/support/protocol_client.h"
#include "tests/support/simulated_usb_device.h"
#include "tests/support/socketpair_connection.h"
#include "tests/support/temp_dir.h"
#include "tests/support/usb_fixture_tree.h"
#include "tests/usb/engine_fixture.h"
#include "usb/device_engine.h"
#include "usb/device_hotplug.h"
#include "usb/device_nodes.h"
#include "usb/enumeration.h"
#include "usb/managed_device_list.h"
#include "usb/sysfs_helpers.h"
#include "usb/transfer_completion.h"

namespace tavlink {
namespace {

using test::ClientMessage;
using test::ProtocolClient;
using test::SimulatedUsbDevice;

constexpr std::uint32_t kKeyboard = 11;  // 1-1, [0627:0001]
constexpr std::uint32_t kTablet = 12;    // 1-2

// Pairs the socketpair link with the server's id for that connection. Tests use the id to match
// binding holders and to reach the Connection; operator-> forwards to the link.
struct Client {
    std::unique_ptr<ProtocolClient> link;
    std::uint16_t id = 0;
    ProtocolClient* operator->() const { return link.get(); }
};

// Every request carries context {1,2,3,4,5}, so a reply that comes back with zero context shows
// the server did not copy it (bind results, stored passwords, unbinds).
ClientMessage request(std::uint8_t type, std::uint32_t address, std::vector<std::uint8_t> payload = {}) {
    ClientMessage m = ClientMessage::of(type, std::move(payload));
    m.deviceAddress = address;
    m.context = {1, 2, 3, 4, 5};
    return m;
}

std::int32_t bindResultOf(const ClientMessage& m) { return static_cast<std::int32_t>(m.payloadU32(0)); }
// at() throws on a short payload instead of reading past it. The states seen in these tests are 0
// after a removal, 1 when available or released, and 3 when bound.
std::uint8_t stateOf(const ClientMessage& m) { return m.payload.at(136); }

// Polls every 10 ms for at most 30 s.
bool waitForFile(const std::string& path) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A hook's shell creates its output file before it writes the line.
bool waitForText(const std::string& path, const std::string& text) {
    // Compares the whole file, so a file that exists but holds only part of the line does not
    // pass.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (test::readFile(path) != text) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The DeviceManager logs a refused bind after answering it.
bool waitForLog(const test::LogCapture& log, const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!log.contains(text)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}


// SetUp starts the fail worker, the DeviceManager and the bind/unbind thread in that order.
// TearDown stops them in reverse after dropping the clients, then checks that no test left a
// binding or a managed device.
class DeviceJobs : public ::testing::Test {
protected:
    void SetUp() override {
        tree_ = std::make_unique<test::UsbFixtureTree>(dir_.path() + "/root");
        platform::setRoots(tree_->roots());
        // Usbfs opens are served by one SimulatedUsbDevice per node path, created on first use. A
        // reopened node keeps its recorded calls and open-file count, so tests can inspect them
        // across bind and unbind.
        setUsbfsOpener([this](const std::string& path, int) { return simulatedNode(path)->open(); });
        load("");
        setHookEnvironment(&environment_);
        fillHandlerTable();
        ASSERT_EQ(startFailWorker(), 0);
        ASSERT_EQ(deviceManager().start(), 0);
        ASSERT_EQ(startBindUnbindProcessing(), 0);
    }
    void TearDown() override {
        disconnectAllClients("test end");
        stopBindUnbindProcessing();
        deviceManager().stopDeviceManager();
        waitForConnectionWatchers();
        // Set only after the watchers have ended, undoing a test that lowered it; changing it
        // earlier would race threads still reading it.
        runSettings().pingTimeout = 9;  // the watchers that read it have ended
        stopUrbWorkers();
        EXPECT_EQ(bindingCount(), 0u);
        EXPECT_TRUE(managedDeviceAddresses().empty());
        setUsbfsOpener({});
        setHookEnvironment(nullptr);
        resetCreatedNodes();
        platform::setRoots({});
    }

    // Rewrites and reloads the configuration; tests call it between cases to swap hooks and
    // settings.
    void load(const std::string& config) {
        test::writeFile(dir_.file("config.ini"), config);
        ASSERT_TRUE(configStore().loadConfig(dir_.file("config.ini").c_str(), false));
    }

    // Locked because the opener runs on server threads while the test itself also looks nodes up.
    std::shared_ptr<SimulatedUsbDevice> simulatedNode(const std::string& path) {
        std::lock_guard<std::mutex> guard(nodesLock_);
        auto& device = nodes_[path];
        if (!device) device = SimulatedUsbDevice::create();
        return device;
    }
    // Finds the node through the managed device's record. For an address that is not managed, node
    // stays empty and "" gets a simulated device of its own.
    std::shared_ptr<SimulatedUsbDevice> usb(std::uint32_t address) {
        std::string node;
        withManagedDevice(address, [&](ManagedDevice& d) { node = d.nodePath; });
        return simulatedNode(node);
    }

    // Reads the device's uevent and processes the addition under deviceAdditionLock, then
    // announces the listed device only after the lock is released. The final ASSERT checks the
    // address the caller expected.
    void addDevice(const std::string& name, std::uint32_t address) {
        std::string path = platform::sysPath("bus/usb/devices/" + name);
        std::optional<ListedDevice> listed;
        {
            std::lock_guard<std::mutex> guard(deviceAdditionLock());
            std::optional<std::string> uevent = readSysfsFile(path, "uevent", true);
            ASSERT_TRUE(uevent);
            listed = processDeviceAdded(*uevent, path, false);
        }
        ASSERT_TRUE(listed) << name;
        announceListedDevice(*listed);
        ASSERT_TRUE(isDeviceManaged(address)) << name;
    }

    Client connect(const std::string& clientId) {
        Client client;
        client.link = test::connectOverSocketpair(0x0a010203, &client.id);
        EXPECT_TRUE(client->hello(clientId, clientId + "-host"));
        drain(client);  // the devices announced to a new client
        return client;
    }

    // The next message of that type about that device (device info names it in its payload).
    static std::optional<ClientMessage> next(const Client& client, std::uint8_t type, std::uint32_t address) {
        while (auto m = client->receiveType(type)) {
            if (addressOf(*m) == address) return m;
        }
        return std::nullopt;
    }
    // The next device info about that device in that state.
    static std::optional<ClientMessage> nextInfo(const Client& client, std::uint32_t address, std::uint8_t state) {
        std::optional<ClientMessage> info;
        while ((info = next(client, kMsgDeviceInfo, address)) && stateOf(*info) != state) {
        }
        return info;
    }
    static std::size_t infosIn(const std::vector<ClientMessage>& seen, std::uint8_t state) {
        return static_cast<std::size_t>(std::count_if(seen.begin(), seen.end(), [state](const ClientMessage& m) {
            return m.type == kMsgDeviceInfo && stateOf(m) == state;
        }));
    }
    // A device info names its device in the payload at 132; other messages carry it in the header.
    static std::uint32_t addressOf(const ClientMessage& m) {
        return m.type == kMsgDeviceInfo ? m.payloadU32(132) : m.deviceAddress;
    }
    // Everything the client received before the answer to an echo sent now.
    static std::vector<ClientMessage> drain(const Client& client) {
        std::vector<ClientMessage> seen;
        EXPECT_TRUE(client->send(ClientMessage::of(kMsgEcho)));
        while (auto m = client->receive()) {
            if (m->type == kMsgEchoReply) return seen;
            if (m->type != kMsgPing) seen.push_back(*m);
        }
        ADD_FAILURE() << "no echo reply";
        return seen;
    }
    static std::size_t countOf(const std::vector<ClientMessage>& seen, std::uint8_t type) {
        return static_cast<std::size_t>(
            std::count_if(seen.begin(), seen.end(), [type](const ClientMessage& m) { return m.type == type; }));
    }

    // Binds through a use-device request and checks the answer.
    void bind(const Client& client, std::uint32_t address) {
        ASSERT_TRUE(client->send(request(kMsgUseDevice, address)));
        auto result = next(client, kMsgBindResult, address);
        ASSERT_TRUE(result);
        ASSERT_EQ(bindResultOf(*result), 1);
        ASSERT_TRUE(isDeviceBound(address));
    }

    // 0xee stands for "no snapshot", an address that is not managed, and differs from the states
    // 0, 1 and 3 checked here.
    std::uint8_t deviceState(std::uint32_t address) {
        std::optional<DeviceSnapshot> snapshot = deviceSnapshot(address);
        return snapshot ? snapshot->info.state : 0xee;
    }

    test::TempDir dir_;
    std::unique_ptr<test::UsbFixtureTree> tree_;
    ServerHookEnvironment environment_;
    std::mutex nodesLock_;
    std::map<std::string, std::shared_ptr<SimulatedUsbDevice>> nodes_;
};

// Each case reloads a config whose onBind hook appends a line to binds, with ClientAuthorization
// optionally set. Unset and exit 1 bind with result 1. Exit 0, 2 and 3 give -4, -7 and -8, and
// exit 7 or death by signal 9 gives -1.
TEST_F(DeviceJobs, AuthorizationDecidesTheBindResult) {
    struct Case {
        const char* authorization;  // nullptr: not set
        std::int32_t result;
        const char* logPart;
    };
    const Case cases[] = {
        {nullptr, 1, "Device 11 [0627:0001] BOUND to connection "},
        {"exit 1", 1, "Device 11 [0627:0001] BOUND to connection "},
        {"exit 0", -4, ", BIND_UNAUTHORIZED"},
        {"exit 2", -7, ", BIND_PASSWORD_REQUIRED"},
        {"exit 3", -8, ", BIND UNKNOWN ERROR"},
        {"exit 7", -1, "Unknown return value 7 from clientAuthorization"},
        {"kill -9 $$", -1, "unhandled signal 0:9 running client authorization"},
    };
    addDevice("1-1", kKeyboard);
    Client holder = connect("alice");
    Client other = connect("bob");
    const std::string binds = dir_.file("binds");
    for (const Case& c : cases) {
        std::string config = "onBind=echo bind >> " + binds + "\n";
        if (c.authorization) config += std::string("ClientAuthorization=") + c.authorization + "\n";
        load(config);
        // A new capture per case, so the log checks look only at this attempt.
        test::LogCapture log;
        ASSERT_TRUE(holder->send(request(kMsgUseDevice, kKeyboard)));
        auto result = next(holder, kMsgBindResult, kKeyboard);
        ASSERT_TRUE(result) << c.authorization;
        EXPECT_EQ(bindResultOf(*result), c.result) << c.authorization;
        EXPECT_EQ(result->context, (std::array<std::uint32_t, 5>{})) << "bind results carry no request context";
        EXPECT_TRUE(waitForLog(log, c.logPart)) << c.authorization << "\n" << log.text();
        // On success both clients learn the holder's id and host. The release answers with reason
        // 1, leaving the device free for the next case.
        if (c.result == 1) {
            EXPECT_EQ(deviceState(kKeyboard), 3);
            for (const Client* client : {&holder, &other}) {
                auto info = nextInfo(*client, kKeyboard, 3);
                ASSERT_TRUE(info);
                EXPECT_EQ(info->payloadText(226, 64), "alice");
                EXPECT_EQ(info->payloadText(434, 64), "alice-host");
            }
            ASSERT_TRUE(holder->send(request(kMsgStopUsingDevice, kKeyboard)));
            auto unbound = next(holder, kMsgDeviceUnbound, kKeyboard);
            ASSERT_TRUE(unbound);
            EXPECT_EQ(unbound->payloadU32(0), 1u);
        } else {
            EXPECT_TRUE(waitForLog(log, "Error binding device 11 [0627:0001] to connection " +
                                            std::to_string(holder.id)))
                << log.text();
            EXPECT_EQ(deviceState(kKeyboard), 1);
            EXPECT_FALSE(isDeviceBound(kKeyboard));
            // Draining also clears the other client's stream before the next case.
            EXPECT_EQ(infosIn(drain(other), 3), 0u) << c.authorization;
        }
    }
    // onBind ran for every attempt, the refused ones too.
    EXPECT_EQ(test::readFile(binds), [&] {
        std::string all;
        for (std::size_t i = 0; i < std::size(cases); ++i) all += "bind\n";
        return all;
    }());
}

// The next USBDEVFS_RESET ioctl on the keyboard's node fails with EIO, so the capture fails. The
// client gets a user text ending in " trying to use this device." and result -1.
TEST_F(DeviceJobs, FailedCaptureTellsTheClientWhyAndRefuses) {
    addDevice("1-1", kKeyboard);
    Client client = connect("alice");
    usb(kKeyboard)->failNext(USBDEVFS_RESET, EIO);
    ASSERT_TRUE(client->send(request(kMsgUseDevice, kKeyboard)));
    auto text = client->receiveType(kMsgUserText);
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->payloadText(0, text->payload.size()).ends_with(" trying to use this device."));
    auto result = next(client, kMsgBindResult, kKeyboard);
    ASSERT_TRUE(result);
    EXPECT_EQ(bindResultOf(*result), -1);
    EXPECT_FALSE(isDeviceBound(kKeyboard));
}

// The password is 127 characters cycling a–z. The first 32 are the secret and the rest is the
// client id, capped at 63 characters: length 40 gives an 8-character id, and 127 gives 32 + 63. Up
// to 32 characters leave the hello id, "alice". The binding's id at offset 226 matches the
// command's.
TEST_F(DeviceJobs, DevicePasswordSplitsIntoSecretAndClientIdAndIsUsedUp) {
    struct Case {
        std::size_t length;
        std::string secret;
        std::string clientId;  // of the command and of the binding
    };
    std::string password;
    // 'a' + i % 26 wraps every 26 characters, so the secret and id substrings differ from each
    // other.
    for (int i = 0; i < 127; ++i) password += static_cast<char>('a' + i % 26);
    const Case cases[] = {
        {0, "", "alice"},
        {32, password.substr(0, 32), "alice"},
        {40, password.substr(0, 32), password.substr(32, 8)},
        {127, password.substr(0, 32), password.substr(32, 63)},
    };
    const std::string seen = dir_.file("seen");
    load("ClientAuthorization=printf '%s|%s\\n' $PASSWORD$ $CLIENT_ID$ > " + seen + "; exit 1\n");
    addDevice("1-1", kKeyboard);
    Client client = connect("alice");
    for (const Case& c : cases) {
        if (c.length > 0) {
            std::string text = password.substr(0, c.length);
            ASSERT_TRUE(client->send(request(kMsgSetDevicePassword, kKeyboard, {text.begin(), text.end()})));
            auto stored = next(client, kMsgDevicePasswordStored, kKeyboard);
            ASSERT_TRUE(stored);
            EXPECT_EQ(stored->context, (std::array<std::uint32_t, 5>{}));
        }
        ASSERT_NO_FATAL_FAILURE(bind(client, kKeyboard));
        EXPECT_EQ(test::readFile(seen), c.secret + "|" + c.clientId + "\n") << c.length;
        auto info = nextInfo(client, kKeyboard, 3);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->payloadText(226, 64), c.clientId) << c.length;
        ASSERT_TRUE(client->send(request(kMsgStopUsingDevice, kKeyboard)));
        ASSERT_TRUE(next(client, kMsgDeviceUnbound, kKeyboard));
        // The password went with that attempt.
        ASSERT_NO_FATAL_FAILURE(bind(client, kKeyboard));
        // The second bind has no password left: an empty secret and the hello id.
        EXPECT_EQ(test::readFile(seen), "|alice\n") << c.length;
        ASSERT_TRUE(client->send(request(kMsgStopUsingDevice, kKeyboard)));
        ASSERT_TRUE(next(client, kMsgDeviceUnbound, kKeyboard));
    }
}

// "kept" is stored. A 128-character text (one over the 127 limit) and a text with an escape byte
// (0x1b) are refused, yet each still gets a stored reply, so the client cannot tell the
// difference.
TEST_F(DeviceJobs, RefusedPasswordsAreNotStoredButAnswered) {
    const std::string seen = dir_.file("seen");
    load("ClientAuthorization=printf '%s\\n' $PASSWORD$ > " + seen + "; exit 1\n");
    addDevice("1-1", kKeyboard);
    Client client = connect("alice");
    const std::string tooLong(128, 'x');
    const std::string control = std::string("abc\x1b") + "def";
    for (const std::string& text : {std::string("kept"), tooLong, control}) {
        test::LogCapture log;
        ASSERT_TRUE(client->send(request(kMsgSetDevicePassword, kKeyboard, {text.begin(), text.end()})));
        ASSERT_TRUE(next(client, kMsgDevicePasswordStored, kKeyboard));
        if (text == tooLong) {
            EXPECT_TRUE(log.contains("Password for device 11 is too long, max 127 chars"));
        }
        // The capture must never hold the password text, whether it was refused or not.
        EXPECT_FALSE(log.contains(text)) << "a password is never logged";
    }
    // The refused ones left the earlier password in place.
    ASSERT_NO_FATAL_FAILURE(bind(client, kKeyboard));
    EXPECT_EQ(test::readFile(seen), "kept\n");
    ASSERT_TRUE(client->send(request(kMsgStopUsingDevice, kKeyboard)));
    ASSERT_TRUE(next(client, kMsgDeviceUnbound, kKeyboard));
}

// Both clients ask for the keyboard, then each for a device of its own. Only bind results of 1 are
// ever seen, so the loser gets no result for the keyboard at all.
TEST_F(DeviceJobs, TwoClientsRacingForOneDeviceOneWinsTheOtherHearsNothing) {
    constexpr std::uint32_t kSerialAdapter = 131;  // 1-3.1
    addDevice("1-1", kKeyboard);
    addDevice("1-2", kTablet);
    addDevice("1-3.1", kSerialAdapter);
    Client a = connect("alice");
    Client b = connect("bob");
    ASSERT_TRUE(a->send(request(kMsgUseDevice, kKeyboard)));
    ASSERT_TRUE(b->send(request(kMsgUseDevice, kKeyboard)));
    // One connection's requests are carried out in its order: each client's
    // own device answers after whatever its keyboard request brought.
    ASSERT_TRUE(a->send(request(kMsgUseDevice, kTablet)));
    ASSERT_TRUE(b->send(request(kMsgUseDevice, kSerialAdapter)));
    std::vector<std::uint16_t> keyboardWinners;
    // Each loop reads until the client's own device answers, which by connection order comes after
    // the keyboard outcome if there is one.
    for (auto [client, own] : {std::pair{&a, kTablet}, std::pair{&b, kSerialAdapter}}) {
        while (auto m = (*client)->receiveType(kMsgBindResult)) {
            EXPECT_EQ(bindResultOf(*m), 1);
            if (m->deviceAddress == kKeyboard) keyboardWinners.push_back(client->id);
            if (m->deviceAddress == own) break;
        }
    }
    // Exactly one keyboard winner, and the binding list agrees on which connection it is. The
    // count of three is keyboard, tablet and serial adapter.
    ASSERT_EQ(keyboardWinners.size(), 1u);
    EXPECT_EQ(findBindingOfDevice(kKeyboard)->connectionId, keyboardWinners.front());
    EXPECT_EQ(bindingCount(), 3u);
}

// A use-device request waiting its turn is work under way for its connection:
// such a connection is kept for the answer and never closed to make room.
TEST_F(DeviceJobs, AUseDeviceRequestWaitingItsTurnIsWorkUnderWay) {
    // The authorization command sleeps 2 s, so bob's bind occupies the job thread while alice's
    // request has to wait.
    load("ClientAuthorization=sleep 2; exit 1\n");
    addDevice("1-1", kKeyboard);
    addDevice("1-2", kTablet);
    Client busy = connect("bob");
    Client waiting = connect("alice");
    auto workOf = [](const Client& client) {
        std::size_t work = 0;
        withConnection(client.id, [&](Connection& c) { work = c.workInFlight->load(); });
        return work;
    };
    ASSERT_TRUE(busy->send(request(kMsgUseDevice, kKeyboard)));
    // Polls in 1 ms steps for up to about 2 s until the DeviceManager reports a job running.
    for (int i = 0; i < 2000 && !deviceManager().busy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(deviceManager().busy());
    ASSERT_TRUE(waiting->send(request(kMsgUseDevice, kTablet)));
    bool counted = false;
    // Stops as soon as the counter is seen above 0. It also stops if the tablet is already bound,
    // in which case the waiting state was missed.
    for (int i = 0; i < 2000 && !counted && !isDeviceBound(kTablet); ++i) {
        counted = workOf(waiting) > 0;
        if (!counted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(counted) << "the request waited as if nothing were under way";
    auto result = next(waiting, kMsgBindResult, kTablet);
    ASSERT_TRUE(result);
    EXPECT_EQ(bindResultOf(*result), 1);
    // After the answer, the counter must fall back to 0 so the connection is not held as busy
    // forever.
    for (int i = 0; i < 2000 && workOf(waiting) > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(workOf(waiting), 0u);
}

TEST_F(DeviceJobs, HolderReleasesItsDevice) {
    addDevice("1-1", kKeyboard);
    usb(kKeyboard)->setInterfaces(1);
    Client holder = connect("alice");
    Client other = connect("bob");
    ASSERT_NO_FATAL_FAILURE(bind(holder, kKeyboard));
    // Calls made by the bind are skipped; only those of the release are examined.
    const std::size_t callsBefore = usb(kKeyboard)->calls().size();
    test::LogCapture log;
    ASSERT_TRUE(holder->send(request(kMsgStopUsingDevice, kKeyboard)));
    auto unbound = next(holder, kMsgDeviceUnbound, kKeyboard);
    ASSERT_TRUE(unbound);
    // The unbound reply is a 4-byte reason, 1 for the holder's own release, with zero context.
    EXPECT_EQ(unbound->payload.size(), 4u);
    EXPECT_EQ(unbound->payloadU32(0), 1u);
    EXPECT_EQ(unbound->context, (std::array<std::uint32_t, 5>{}));
    for (const Client* client : {&holder, &other}) {
        auto info = nextInfo(*client, kKeyboard, 1);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->payloadText(226, 64), "") << "no holder fields once released";
    }
    EXPECT_TRUE(log.contains("Device 11 [0627:0001] UNBOUND from connection " + std::to_string(holder.id) + "\n"))
        << log.text();
    EXPECT_EQ(deviceState(kKeyboard), 1);
    // Interface 0 released; interface 1 does not exist, so the releases stop there.
    std::vector<long> released;
    std::vector<SimulatedUsbDevice::Call> calls = usb(kKeyboard)->calls();
    for (std::size_t i = callsBefore; i < calls.size(); ++i) {
        if (calls[i].request == USBDEVFS_RELEASEINTERFACE) released.push_back(calls[i].value);
    }
    EXPECT_EQ(released, (std::vector<long>{0, 1}));
}

// A stop-using from a client that does not hold the device is a takeover, and OnDeviceKick decides
// it. Unset or exit 1 takes the device from the holder (reason 2) without binding it to the
// kicker. Exit 0 and exit 2 refuse, and exit 2 also sends the kicker a user text.
TEST_F(DeviceJobs, AnotherClientsStopUsingIsATakeOverThatOnDeviceKickDecides) {
    struct Case {
        const char* kick;  // nullptr: not set
        bool takenOver;
    };
    const std::string kickSeen = dir_.file("kick");
    // The hook records $KICKER_ID$, $CLIENT_ID$, vendor, product and $DEVPATH$, separated by "|".
    const std::string record = "printf '%s|%s|%s|%s|%s\\n' $KICKER_ID$ $CLIENT_ID$ $VENDOR_ID$ $PRODUCT_ID$ $DEVPATH$ > " +
                               kickSeen + "; ";
    const Case cases[] = {{nullptr, true}, {"exit 1", true}, {"exit 0", false}, {"exit 2", false}};
    addDevice("1-1", kKeyboard);
    addDevice("1-2", kTablet);
    Client holder = connect("alice");
    Client kicker = connect("bob");
    for (const Case& c : cases) {
        load(c.kick ? "OnDeviceKick=" + record + c.kick + "\n" : "");
        ASSERT_NO_FATAL_FAILURE(bind(holder, kKeyboard));
        // Clears the kicker's stream so its later bind result is not confused with earlier
        // announcements.
        drain(kicker);
        ASSERT_TRUE(kicker->send(request(kMsgStopUsingDevice, kKeyboard)));
        if (c.kick && std::string(c.kick) == "exit 2") {
            auto text = kicker->receiveType(kMsgUserText);
            ASSERT_TRUE(text);
            EXPECT_EQ(text->payloadText(0, text->payload.size()), "INSUFFICIENT_PERMISSIONS_MSG");
        }
        // Carried out after the stop-using: the kicker's own bind of the tablet.
        ASSERT_NO_FATAL_FAILURE(bind(kicker, kTablet));
        // The holder is drained only after the kicker's own bind has answered. The takeover,
        // queued earlier on the kicker's connection, is settled by then.
        std::vector<ClientMessage> seen = drain(holder);
        std::vector<ClientMessage> unbound;
        for (const ClientMessage& m : seen) {
            if (m.type == kMsgDeviceUnbound) unbound.push_back(m);
        }
        if (c.takenOver) {
            ASSERT_EQ(unbound.size(), 1u) << (c.kick ? c.kick : "unset");
            EXPECT_EQ(unbound[0].payloadU32(0), 2u);
            EXPECT_FALSE(isDeviceBound(kKeyboard)) << "the kicker is not bound by this";
        } else {
            EXPECT_TRUE(unbound.empty()) << c.kick;
            EXPECT_EQ(findBindingOfDevice(kKeyboard)->connectionId, holder.id);
        }
        if (c.kick) {
            // canonical resolves the fixture's symlinks, giving the real directory path that
            // $DEVPATH$ holds.
            std::string path = std::filesystem::canonical(tree_->deviceDir("1-1")).string();
            EXPECT_EQ(test::readFile(kickSeen), "bob|alice|0627|0001|" + path + "\n");
        }
        // Releases whatever is still bound, through its owner, so the next case starts with both
        // devices free.
        for (std::uint32_t address : {kKeyboard, kTablet}) {
            if (std::optional<Binding> b = findBindingOfDevice(address)) {
                const Client& owner = b->connectionId == holder.id ? holder : kicker;
                ASSERT_TRUE(owner->send(request(kMsgStopUsingDevice, address)));
                ASSERT_TRUE(next(owner, kMsgDeviceUnbound, address));
            }
        }
    }
}

TEST_F(DeviceJobs, HoldersDisconnectReleasesItsDevices) {
    // The vanished holder is removed by its time-out watcher.
    runSettings().pingTimeout = 5;
    addDevice("1-1", kKeyboard);
    addDevice("1-2", kTablet);
    Client holder = connect("alice");
    Client other = connect("bob");
    ASSERT_NO_FATAL_FAILURE(bind(holder, kKeyboard));
    ASSERT_NO_FATAL_FAILURE(bind(holder, kTablet));
    // A bound announcement follows its bind result, so the other client may
    // still be owed one; both must have arrived before the holder vanishes.
    std::set<std::uint32_t> bound;
    while (bound.size() < 2) {
        auto info = other->receiveType(kMsgDeviceInfo, ProtocolClient::Ms(20000));
        ASSERT_TRUE(info);
        if (stateOf(*info) == 3) bound.insert(addressOf(*info));
    }
    // abort drops the link without a goodbye, so only the time-out can notice that the holder has
    // gone.
    holder->abort();
    // Latest state per device: the bind announcements may still be on their way.
    std::map<std::uint32_t, std::uint8_t> states;
    const std::map<std::uint32_t, std::uint8_t> released{{kKeyboard, 1}, {kTablet, 1}};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (states != released && std::chrono::steady_clock::now() < deadline) {
        // A keep-alive before each 500 ms wait stops the other client from timing out itself while
        // the states change.
        ASSERT_TRUE(other->send(ClientMessage::of(kMsgKeepAlive)));
        if (auto info = other->receiveType(kMsgDeviceInfo, ProtocolClient::Ms(500))) {
            states[addressOf(*info)] = stateOf(*info);
        }
    }
    EXPECT_EQ(states, released);
    // Both bindings are gone, not only announced as released.
    EXPECT_EQ(bindingCount(), 0u);
    // The device is free for the next client.
    ASSERT_NO_FATAL_FAILURE(bind(other, kKeyboard));
}

// onUnbind records $SURPRISE_UNBOUND$ and onDeviceUnplug records $PRODUCT$. A bulk IN on endpoint
// 0x81 is pending when the remove job is posted. The removal answers the pending op once with a
// negative status, closes the node, unbinds the holder with reason 1, and tells the other client
// only state 0.
TEST_F(DeviceJobs, RemovedBoundDeviceIsSurpriseUnboundAndItsOpenWorkAnsweredOnce) {
    const std::string unbinds = dir_.file("unbinds");
    const std::string unplugs = dir_.file("unplugs");
    load("onUnbind=echo $SURPRISE_UNBOUND$ >> " + unbinds + "\nonDeviceUnplug=echo $PRODUCT$ >> " + unplugs + "\n");
    addDevice("1-1", kKeyboard);
    Client holder = connect("alice");
    Client other = connect("bob");
    ASSERT_NO_FATAL_FAILURE(bind(holder, kKeyboard));
    drain(other);

    test::Results results;
    std::vector<std::uint8_t> in(512);
    auto op = std::make_unique<DeviceOp>();
    op->deviceAddress = kKeyboard;
    op->kind = kOpBulkTransfer;
    op->endpoint = 0x81;
    op->urbType = USBDEVFS_URB_TYPE_BULK;
    op->bulkLength = static_cast<std::uint32_t>(in.size());
    op->bulkInBuffer = in.data();
    op->connectionId = holder.id;
    // The callback records its calls under key 1; the checks below read key 1 for call count and
    // status.
    op->bulkCallback = results.transfer(1);
    std::shared_ptr<SimulatedUsbDevice> device = usb(kKeyboard);
    queueDeviceOp(std::move(op));
    // The URB must be in flight before the removal so the removal has open work to answer.
    ASSERT_TRUE(device->waitPending(1));

    test::LogCapture log;
    auto job = std::make_shared<DeviceManagerJob>();
    job->type = kJobRemoveDevice;
    job->deviceAddress = kKeyboard;
    ASSERT_TRUE(deviceManager().postDeviceManagerJob(job));

    ASSERT_TRUE(results.waitFor(1));
    EXPECT_EQ(results.get(1).calls, 1);
    EXPECT_LT(results.get(1).status, 0);
    EXPECT_EQ(device->openFiles(), 0);
    auto unbound = next(holder, kMsgDeviceUnbound, kKeyboard);
    ASSERT_TRUE(unbound);
    EXPECT_EQ(unbound->payloadU32(0), 1u);
    std::vector<ClientMessage> seen = drain(other);
    EXPECT_EQ(infosIn(seen, 0), 1u);
    EXPECT_EQ(infosIn(seen, 1), 0u) << "no state-1 info for a surprise unbind";
    EXPECT_TRUE(log.contains("Device 11 [0627:0001] SURPRISE UNBOUND from connection " + std::to_string(holder.id)));
    EXPECT_TRUE(log.contains("Unmanaging device 11 [0627:0001]"));
    EXPECT_EQ(test::readFile(unbinds), "1\n");
    // The unplug hook runs on its own worker, after the job.
    EXPECT_TRUE(waitForText(unplugs, "QEMU USB Keyboard\n")) << test::readFile(unplugs);
    EXPECT_FALSE(isDeviceManaged(kKeyboard));
    EXPECT_EQ(bindingCount(), 0u);
    // A removal of what is gone does nothing.
    ASSERT_TRUE(deviceManager().postDeviceManagerJob(job));
}

TEST_F(DeviceJobs, SlowUnplugHookDelaysNeitherABindNorAHotPlugAddition) {
    const std::string started = dir_.file("unplug-started");
    const std::string ended = dir_.file("unplug-ended");
    // The hook marks its start, sleeps 5 s, then marks its end. Every step below must finish while
    // ended does not yet exist.
    load("onDeviceUnplug=touch " + started + "; sleep 5; touch " + ended + "\n");
    addDevice("1-1", kKeyboard);
    addDevice("1-2", kTablet);
    Client holder = connect("alice");
    ASSERT_NO_FATAL_FAILURE(bind(holder, kKeyboard));

    // The keyboard leaves as the hot-plug worker sees it go.
    tree_->removeDevice("1-1");
    // The removal runs on its own thread because it may run the hook; the test proceeds once
    // started shows the hook is running.
    std::future<void> removal = std::async(std::launch::async, [] {
        DeviceHotplugActions().deviceRemoved("/devices/pci0000:00/0000:00:03.0/usb1/1-1");
    });
    ASSERT_TRUE(waitForFile(started));

    DeviceHotplugActions().deviceAdded("/devices/pci0000:00/0000:00:03.0/usb1/1-3/1-3.1");
    EXPECT_TRUE(isDeviceManaged(131));
    EXPECT_FALSE(std::filesystem::exists(ended)) << "the addition waited for the unplug hook";

    Client other = connect("bob");
    ASSERT_NO_FATAL_FAILURE(bind(other, kTablet));
    EXPECT_FALSE(std::filesystem::exists(ended)) << "the bind waited for the unplug hook";

    // The removal's own call returns before the hook ends, and the holder has been told of the
    // unbind with reason 1.
    ASSERT_EQ(removal.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(std::filesystem::exists(ended)) << "the removal waited for the unplug hook";
    EXPECT_FALSE(isDeviceManaged(kKeyboard));
    auto unbound = next(holder, kMsgDeviceUnbound, kKeyboard);
    ASSERT_TRUE(unbound);
    EXPECT_EQ(unbound->payloadU32(0), 1u);
    EXPECT_TRUE(waitForFile(ended));
}

// The enumeration hook runs after the new device's creation has let go of the
// lock that removals take, so a slow one holds up neither a removal nor the
// jobs queued behind it; a device removed while its hook runs is not
// announced afterwards.
TEST_F(DeviceJobs, SlowEnumerationHookHoldsUpNoRemovalOrBindAndAnnouncesNoDeviceGoneMeanwhile) {
    const std::string started = dir_.file("enumeration-started");
    const std::string release = dir_.file("enumeration-release");
    const std::string ended = dir_.file("enumeration-ended");
    addDevice("1-1", kKeyboard);
    addDevice("1-2", kTablet);
    // The hook waits for the release file at most 400 × 0.05 s = 20 s, then marks its end.
    load("onEnumeration=touch " + started + "; i=0; while [ ! -e " + release +
         " ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done; touch " + ended + "\n");
    Client other = connect("bob");
    // The addition of 1-3.1 runs on its own thread and blocks in its hook until release exists.
    std::future<void> addition = std::async(std::launch::async, [] {
        DeviceHotplugActions().deviceAdded("/devices/pci0000:00/0000:00:03.0/usb1/1-3/1-3.1");
    });
    ASSERT_TRUE(waitForFile(started));

    // Posts a removal for the address and returns what the post returned.
    auto removeJob = [](std::uint32_t address) {
        auto job = std::make_shared<DeviceManagerJob>();
        job->type = kJobRemoveDevice;
        job->deviceAddress = address;
        return deviceManager().postDeviceManagerJob(job);
    };
    // The keyboard's removal and the tablet's bind both go through while the enumeration hook is
    // still waiting.
    std::future<bool> removal = std::async(std::launch::async, removeJob, kKeyboard);
    ASSERT_NO_FATAL_FAILURE(bind(other, kTablet));
    EXPECT_FALSE(std::filesystem::exists(ended)) << "the bind waited for the enumeration hook";
    ASSERT_EQ(removal.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(removal.get());
    EXPECT_FALSE(isDeviceManaged(kKeyboard));

    // The device whose hook is running leaves before it was announced.
    ASSERT_TRUE(isDeviceManaged(131));
    // Device 131 is already managed but not yet announced. Its removal must not wait for its own
    // running hook.
    EXPECT_TRUE(removeJob(131));
    EXPECT_FALSE(std::filesystem::exists(ended)) << "the removal waited for the device's own hook";
    test::writeFile(release, "");
    ASSERT_EQ(addition.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_TRUE(waitForFile(ended));
    std::vector<ClientMessage> infos;
    for (const ClientMessage& m : drain(other)) {
        if (m.type == kMsgDeviceInfo && addressOf(m) == 131) infos.push_back(m);
    }
    // 131 produces exactly one info, the one announcing its removal.
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(stateOf(infos[0]), 0) << "announced as available after its removal";
}

TEST_F(DeviceJobs, PowerCycleOnUnplugSwitchesThePortWhileTheDeviceIsStillListed) {
    // Records each switch and whether the device's record (its hub and port) was there for it.
    struct Switches final : ServerHookEnvironment {
        // When switching off, waits up to 2 s while the device is still managed. A removal that
        // frees the record early would then show as false in seen.
        int switchHubPortPower(std::uint32_t address, bool on) override {
            // Gives a removal going on beside the hook the time to free the record.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (!on && isDeviceManaged(address) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            std::lock_guard<std::mutex> guard(mutex);
            seen.push_back({address, on, isDeviceManaged(address)});
            return 0;
        }
        // 0 seconds between off and on keeps the test short.
        unsigned powerCycleSeconds() override { return 0; }
        std::mutex mutex;
        std::vector<std::tuple<std::uint32_t, bool, bool>> seen;
    } switches;
    // Replaces the fixture's environment for this test.
    setHookEnvironment(&switches);
    load("onDeviceUnplug=power_cycle_port\n");
    addDevice("1-1", kKeyboard);
    auto job = std::make_shared<DeviceManagerJob>();
    job->type = kJobRemoveDevice;
    job->deviceAddress = kKeyboard;
    ASSERT_TRUE(deviceManager().postDeviceManagerJob(job));
    // Checked right after posting: by then the job has run.
    EXPECT_FALSE(isDeviceManaged(kKeyboard));
    std::lock_guard<std::mutex> guard(switches.mutex);
    using Seen = std::tuple<std::uint32_t, bool, bool>;
    // Both switches ran, off then on, each while the device was still managed.
    EXPECT_EQ(switches.seen, (std::vector<Seen>{{kKeyboard, false, true}, {kKeyboard, true, true}}));
}

TEST_F(DeviceJobs, ReleasedDeviceGoesBackToTheKernelWhenAutoAttachIsOn) {
    load("AutoAttachToKernel=1\n");
    addDevice("1-1", kKeyboard);
    // The fixture gets a driver link directory and a drivers_probe file, so the kernel hand-back
    // writes land in regular files the test can read.
    std::filesystem::create_directories(tree_->deviceDir("1-1") + "/driver");
    test::writeFile(tree_->deviceDir("1-1") + "/driver/unbind", "");
    test::writeFile(tree_->sysDir() + "/bus/usb/drivers_probe", "");
    Client holder = connect("alice");
    ASSERT_NO_FATAL_FAILURE(bind(holder, kKeyboard));
    std::shared_ptr<SimulatedUsbDevice> device = usb(kKeyboard);
    // One descriptor is open while the device is bound.
    ASSERT_EQ(device->openFiles(), 1);
    ASSERT_TRUE(holder->send(request(kMsgStopUsingDevice, kKeyboard)));
    ASSERT_TRUE(next(holder, kMsgDeviceUnbound, kKeyboard));
    // The device name "1-1" is written to unbind and to drivers_probe when the device is released.
    EXPECT_EQ(test::readFile(tree_->deviceDir("1-1") + "/driver/unbind"), "1-1");
    EXPECT_EQ(test::readFile(tree_->sysDir() + "/bus/usb/drivers_probe"), "1-1");
    // Still managed, on a descriptor of its own again, and it can be bound once more.
    EXPECT_TRUE(isDeviceManaged(kKeyboard));
    EXPECT_EQ(device->openFiles(), 1);
    ASSERT_NO_FATAL_FAILURE(bind(holder, kKeyboard));
}

TEST_F(DeviceJobs, ReleasedHoldersWorkNeverReachesTheNextHolder) {
    using Completion = SimulatedUsbDevice::Completion;
    constexpr std::size_t kQueuedOuts = 5;
    addDevice("1-1", kKeyboard);
    Client a = connect("alice");
    Client b = connect("bob");
    ASSERT_NO_FATAL_FAILURE(bind(a, kKeyboard));
    std::shared_ptr<SimulatedUsbDevice> device = usb(kKeyboard);
    // IN URBs wait for data the device never sends; everything else completes at once.
    device->setResponder([](const usbdevfs_urb& urb) -> std::optional<Completion> {
        if (urb.endpoint & 0x80) return std::nullopt;
        return Completion{};
    });
    // The device stays with the server when released; a's reset holds the op thread.
    const std::string started = dir_.file("reset-started");
    const std::string gate = dir_.file("gate");
    // Its destructor creates the gate file, so the reset hook's loop ends even if an ASSERT
    // returns early. Otherwise the hook would keep the op thread busy at TearDown.
    struct OpenAtEnd {
        std::string gate;
        ~OpenAtEnd() { test::writeFile(gate, ""); }
    } openAtEnd{gate};
    // The reset hook marks its start and then blocks until the gate exists, holding the op thread.
    // AutoAttachToKernel=0 keeps the device with the server when it is released.
    load("AutoAttachToKernel=0\nonReset=touch " + started + "; while [ ! -e " + gate + " ]; do sleep 0.02; done\n");
    ASSERT_TRUE(a->send(request(kMsgBulkTransfer, kKeyboard, test::bulkPayload(0x81, 0, 3, 64))));
    ASSERT_TRUE(device->waitPending(1));
    ASSERT_TRUE(a->send(request(kMsgResetDevice, kKeyboard)));
    ASSERT_TRUE(waitForFile(started));
    // The five OUT transfers queue behind the blocked reset and are not submitted; the check below
    // expects five queued ops and one submitted URB.
    for (std::size_t i = 0; i < kQueuedOuts; ++i) {
        ASSERT_TRUE(a->send(request(kMsgBulkTransfer, kKeyboard, test::bulkPayload(0x02, 0, 3, 64, test::Bytes(64, 0xA5)))));
    }
    EnginePin engine = pinEngine(kKeyboard);
    ASSERT_TRUE(engine);
    for (int i = 0; i < 3000 && engine->queuedOpCount() < kQueuedOuts; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(engine->queuedOpCount(), kQueuedOuts);
    // The pin is dropped before the stop-using request is sent.
    engine.reset();
    ASSERT_EQ(device->submitted(), 1u);

    ASSERT_TRUE(a->send(request(kMsgStopUsingDevice, kKeyboard)));
    std::vector<ClientMessage> toA;
    // Collects everything a receives before its unbound message, leaving out pings.
    for (;;) {
        auto m = a->receive();
        ASSERT_TRUE(m) << "no device unbound message";
        if (m->type == kMsgDeviceUnbound) break;
        if (m->type != kMsgPing) toA.push_back(*m);
    }
    // Answered by the unbind, not by whoever gets the device next; the URB in flight is discarded.
    EXPECT_GE(countOf(toA, kMsgBulkTransferResult), kQueuedOuts);
    EXPECT_TRUE(device->pending().empty()) << "a's IN URB would receive b's data";

    ASSERT_TRUE(b->send(request(kMsgUseDevice, kKeyboard)));
    // The gate opens only after b has asked, so b's bind comes while a's reset and queued ops are
    // still outstanding.
    test::writeFile(gate, "");
    auto result = next(b, kMsgBindResult, kKeyboard);
    ASSERT_TRUE(result);
    EXPECT_EQ(bindResultOf(*result), 1);
    std::vector<ClientMessage> rest = drain(a);
    toA.insert(toA.end(), rest.begin(), rest.end());
    // Only a's IN URB was ever submitted, so none of the queued OUT data reached the device.
    EXPECT_EQ(device->submitted(), 1u) << "none of a's queued OUT data reached the device";

    std::size_t bulkReplies = 0;
    std::size_t resetReplies = 0;
    for (const ClientMessage& m : toA) {
        if (m.type == kMsgBulkTransferResult) {
            ++bulkReplies;
            EXPECT_EQ(static_cast<std::int32_t>(m.payloadU32(0)), -19);
        }
        resetReplies += m.type == kMsgResetResult;
    }
    // One IN and five OUTs, each answered once with -19; the reset is answered once too.
    EXPECT_EQ(bulkReplies, kQueuedOuts + 1) << "each request answered once";
    EXPECT_EQ(resetReplies, 1u);
    ASSERT_TRUE(b->send(request(kMsgStopUsingDevice, kKeyboard)));
    ASSERT_TRUE(next(b, kMsgDeviceUnbound, kKeyboard));
}

TEST_F(DeviceJobs, HandingAnUnmanagedDeviceToTheKernelOnlyWritesSysfs) {
    test::writeFile(tree_->sysDir() + "/bus/usb/drivers_probe", "");
    test::LogCapture log;
    // Address 99 is not managed and the fixture's 1-2 has no driver directory. Only drivers_probe
    // is written, with the device name.
    passDeviceToKernel(99, tree_->deviceDir("1-2"));
    EXPECT_EQ(test::readFile(tree_->sysDir() + "/bus/usb/drivers_probe"), "1-2");
    EXPECT_EQ(log.text(), "") << "no driver bound: nothing to unbind, nothing logged";
}

// The payload is 133 bytes: vendor 0x0627 and product 0x0001 little-endian in bytes 0–3, byte 4
// set when a serial follows, and the serial from byte 5. The cases cover a refusal by
// OnDeviceIgnore (exit 0), a serial that does not match, serials with a comma or "${" that are
// refused, a matching serial allowed by exit 1, and no serial with no hook.
TEST_F(DeviceJobs, IgnoreAddsTheEntryAndUnmanagesTheDevicesItCovers) {
    struct Case {
        const char* serial;  // nullptr: none
        const char* onIgnore;
        const char* ignored;   // IgnoredDevices afterwards
        bool keyboardGone;
    };
    std::string keyboardSerial = test::readFile(tree_->deviceDir("1-1") + "/serial");
    // Only the first line of the fixture's serial file is used.
    keyboardSerial = keyboardSerial.substr(0, keyboardSerial.find('\n'));
    ASSERT_FALSE(keyboardSerial.empty());
    const std::string withSerial = "424/ec00,424/7800,627/1/" + keyboardSerial;
    const Case cases[] = {
        {nullptr, "exit 0", "424/ec00,424/7800", false},
        {"other", nullptr, "424/ec00,424/7800,627/1/other", false},
        {"a,b", nullptr, "424/ec00,424/7800", false},
        {"x${HOME}", nullptr, "424/ec00,424/7800", false},
        {keyboardSerial.c_str(), "exit 1", withSerial.c_str(), true},
        {nullptr, nullptr, "424/ec00,424/7800,627/1", true},
    };
    const std::string unplugs = dir_.file("unplugs");
    Client client = connect("alice");
    Client other = connect("bob");
    for (const Case& c : cases) {
        std::string config = "onDeviceUnplug=echo unplug >> " + unplugs + "\n";
        if (c.onIgnore) config += std::string("OnDeviceIgnore=") + c.onIgnore + "\n";
        load(config);
        // The keyboard is added and bound anew in each case.
        addDevice("1-1", kKeyboard);
        ASSERT_NO_FATAL_FAILURE(bind(client, kKeyboard));
        drain(other);
        std::vector<std::uint8_t> payload(133);
        payload[0] = 0x27;
        payload[1] = 0x06;
        payload[2] = 0x01;
        if (c.serial) {
            payload[4] = 1;
            std::memcpy(payload.data() + 5, c.serial, std::strlen(c.serial));
        }
        ASSERT_TRUE(client->send(request(kMsgIgnoreDevice, 0, payload)));
        std::vector<ClientMessage> seen = drain(client);  // the ignore is done when its sender answers again
        // The default list shows as an unset setting, so "<unset>" is expected whenever nothing
        // was added.
        EXPECT_EQ(getConfigString("IgnoredDevices").value_or("<unset>"),
                  std::string(c.ignored) == "424/ec00,424/7800" ? "<unset>" : c.ignored)
            << (c.serial ? c.serial : "no serial");
        EXPECT_EQ(isDeviceManaged(kKeyboard), !c.keyboardGone);
        if (c.keyboardGone) {
            // A covered device is removed while bound: its holder gets one unbind, and the other
            // client sees state 0 once.
            EXPECT_EQ(countOf(seen, kMsgDeviceUnbound), 1u) << c.serial;
            std::vector<ClientMessage> others = drain(other);
            EXPECT_EQ(infosIn(others, 0), 1u);
            EXPECT_EQ(infosIn(others, 1), 0u) << "a removal announces no release";
        } else {
            ASSERT_TRUE(client->send(request(kMsgStopUsingDevice, kKeyboard)));
            ASSERT_TRUE(next(client, kMsgDeviceUnbound, kKeyboard));
            // A keyboard that stayed is released and unmanaged by hand, so the next case's
            // addDevice finds it absent.
            unmanageDevice(kKeyboard, false);
        }
        // Empty config clears the hooks and IgnoredDevices before the next case.
        load("");
    }
    EXPECT_FALSE(std::filesystem::exists(unplugs)) << "ignoring never runs the unplug hook";
}

TEST_F(DeviceJobs, IgnoreWaitingBehindItsOwnConnectionsRemovalGivesUp) {
    // A 2 s authorization that refuses keeps the job thread busy while the removal and the ignore
    // queue up behind it.
    load("ClientAuthorization=sleep 2; exit 0\n");
    addDevice("1-1", kKeyboard);
    Client busy = connect("bob");
    Client ignorer = connect("alice");
    // Keeps the job thread busy while the two jobs queue up behind.
    ASSERT_TRUE(busy->send(request(kMsgUseDevice, kKeyboard)));
    auto waitForQueued = [](std::size_t n) {
        for (int i = 0; i < 2000 && deviceManager().queuedJobCount() < n; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return deviceManager().queuedJobCount() >= n;
    };
    for (int i = 0; i < 2000 && !deviceManager().busy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(deviceManager().busy());
    // The ignorer's removal runs on its own thread because it waits for the job thread; it is the
    // first job to queue.
    std::future<bool> removal =
        std::async(std::launch::async, [id = ignorer.id] { return disconnectClientSync(id, "test"); });
    ASSERT_TRUE(waitForQueued(1));
    std::vector<std::uint8_t> payload(4);
    payload[0] = 0x27;
    payload[1] = 0x06;
    payload[2] = 0x01;
    // The ignore is sent on the connection that is being removed and becomes the second queued
    // job.
    ASSERT_TRUE(ignorer->send(request(kMsgIgnoreDevice, 0, payload)));
    ASSERT_TRUE(waitForQueued(2));
    ASSERT_EQ(removal.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // The removal completes, and with it the wait of the ignore that was queued behind it.
    EXPECT_TRUE(removal.get());
    // The ignore job carried its own copy and still ran, after the removal.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The ignore still unmanages the keyboard, so the loop polls up to 30 s for it to go.
    while (isDeviceManaged(kKeyboard) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(isDeviceManaged(kKeyboard));
    EXPECT_EQ(getConfigString("IgnoredDevices").value_or(""), "424/ec00,424/7800,627/1");
}

// Stopping the DeviceManager directly unmanages both devices. The holder gets reason 1, no
// bound-devices warning is logged, and the unplug hook does not run.
TEST_F(DeviceJobs, StoppingUnmanagesEveryDeviceWithoutUnplugHooks) {
    const std::string unplugs = dir_.file("unplugs");
    load("onDeviceUnplug=echo unplug >> " + unplugs + "\n");
    addDevice("1-1", kKeyboard);
    addDevice("1-2", kTablet);
    Client holder = connect("alice");
    ASSERT_NO_FATAL_FAILURE(bind(holder, kKeyboard));
    test::LogCapture log;
    // The bind/unbind thread stops before the DeviceManager, the same order as in TearDown.
    stopBindUnbindProcessing();
    deviceManager().stopDeviceManager();
    EXPECT_TRUE(managedDeviceAddresses().empty());
    EXPECT_EQ(bindingCount(), 0u);
    auto unbound = next(holder, kMsgDeviceUnbound, kKeyboard);
    ASSERT_TRUE(unbound);
    EXPECT_EQ(unbound->payloadU32(0), 1u);
    EXPECT_TRUE(log.contains("Unmanaging device 11 [0627:0001]"));
    EXPECT_TRUE(log.contains("Unmanaging device 12 ["));
    EXPECT_FALSE(log.contains("Warning, stopping DeviceManager while there are bound devices"));
    EXPECT_FALSE(std::filesystem::exists(unplugs));
    // The connections go without the job thread; their removal needs it again.
    ASSERT_EQ(deviceManager().start(), 0);
}

}  // namespace
}  // namespace tavlink
