// Feeds arbitrary requests of every type through the filled handler table: a
// client on a socketpair connection that holds a simulated USB device (and
// sees a second one it does not hold), the real handlers, DeviceManager, op
// thread, reaper and completions. The handlers are called on the fuzzing
// thread itself, as the connection's dispatcher would call them; the server's
// threads are started once and live on between inputs. Every request is
// answered at most once; the sanitizers catch what is read out of bounds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/connection/connection_lookup.h"
#include "net/connection/connection_sending.h"
#include "net/connection/connection_creation.h"
#include "net/connection/connection_removal.h"
#include "net/wire/handler_table.h"
#include "net/wire/message_types.h"
#include "net/transport/tcp_transport.h"
#include "runtime/client_id_map.h"
#include "runtime/config_store.h"
#include "runtime/event_hooks.h"
#include "runtime/logger.h"
#include "runtime/platform_paths.h"
#include "server/binding_list.h"
#include "server/device_announcements.h"
#include "server/device_manager.h"
#include "server/requests/bind_requests.h"
#include "server/requests/request_table.h"
#include "server/server_hook_environment.h"
#include "tests/support/protocol_client.h"
#include "tests/support/simulated_usb_device.h"
#include "tests/support/temp_dir.h"
#include "tests/support/usb_fixture_tree.h"
#include "usb/device_engine.h"
#include "usb/enumeration.h"
#include "usb/managed_device.h"
#include "usb/managed_device_list.h"
#include "usb/sysfs_helpers.h"
#include "usb/transfer_completion.h"
#include "usb/usbfs_file.h"

namespace {

using tavlink::test::ClientMessage;
using tavlink::test::ProtocolClient;
using tavlink::test::SimulatedUsbDevice;

constexpr std::uint32_t kHeld = 11;      // 1-1, bound to the fuzzing client
constexpr std::uint32_t kUnheld = 12;    // 1-2, managed, bound to nobody
constexpr std::uint32_t kMarker = 0xF0221E5u;
constexpr std::size_t kMaxRequests = 24;
constexpr std::size_t kMaxPayload = 4096;

// The messages that answer a request: each carries the request's context.
bool isAnswer(std::uint8_t type) {
    switch (type) {
        case tavlink::kMsgServerInfo: case tavlink::kMsgEmptyReply: case tavlink::kMsgControlTransferResult:
        case tavlink::kMsgEchoReply: case tavlink::kMsgBulkTransferResult: case tavlink::kMsgPortStatusResult:
        case tavlink::kMsgResetResult: case tavlink::kMsgClearHaltResult: case tavlink::kMsgResetEndpointResult:
        case tavlink::kMsgAbortEndpointResult: case tavlink::kMsgClearEndpointResult:
        case tavlink::kMsgZeroStatusReply: case tavlink::kMsgIsoTransferResult: case tavlink::kMsgBindResult:
        case tavlink::kMsgPortPowerResult: case tavlink::kMsgAdminScript: case tavlink::kMsgHubControlResult:
        case tavlink::kMsgReverseClients: case tavlink::kMsgDevicePasswordStored:
        case tavlink::kMsgAllocStreamsResult: case tavlink::kMsgFreeStreamsResult: case tavlink::kMsgIsoCompactResult:
        case tavlink::kMsgIgnoredDevices: case tavlink::kMsgBoundSeconds: case tavlink::kMsgIdleSeconds:
            return true;
        default:
            return false;
    }
}

// Transfers of megabytes are the device request tests' business: here each
// would spend the input zeroing, copying and sending its buffer. Small
// lengths stay as they are, so every edge below 64 KiB is still reached.
void boundTransferLengths(tavlink::ProtocolMessage& m) {
    auto bound = [&](std::size_t offset, std::uint32_t limit) {
        if (m.payloadLength() < offset + 4) return;
        std::uint8_t* p = m.payload() + offset;
        tavlink::ProtocolMessage::writeLe32(p, tavlink::ProtocolMessage::readLe32(p) % (limit + 1));
    };
    switch (m.type()) {
        case tavlink::kMsgBulkTransfer: case tavlink::kMsgBulkStreamTransfer:
            bound(9, 65536);
            break;
        case tavlink::kMsgIsoTransfer: case tavlink::kMsgIsoTransferCompact:
            bound(5, 65536);
            for (std::size_t at = 17; at + 4 <= m.payloadLength(); at += 12) bound(at, 4096);
            break;
        default:
            break;
    }
}

class Harness {
public:
    Harness() {
        tavlink::setLogStream(std::fopen("/dev/null", "we"));
        tree_ = std::make_unique<tavlink::test::UsbFixtureTree>(dir_.path() + "/root");
        tavlink::platform::setRoots(tree_->roots());
        tavlink::setUsbfsOpener([this](const std::string& path, int) { return node(path)->open(); });
        tavlink::test::writeFile(dir_.file("config.ini"), "IgnoredDevices=\n");
        if (!tavlink::configStore().loadConfig(dir_.file("config.ini").c_str(), false)) __builtin_trap();
        tavlink::loadClientIdMap();
        tavlink::setHookEnvironment(&environment_);
        tavlink::fillHandlerTable();
        if (tavlink::startFailWorker() != 0 || tavlink::deviceManager().start() != 0 ||
            tavlink::startBindUnbindProcessing() != 0) {
            __builtin_trap();
        }
        restore();
        endWithoutTeardownAtExit();
    }

    // The server's threads outlive the last input and use objects that exit
    // would destroy under them: the process ends without tearing down. A
    // function-local static that a later input builds is destroyed before the
    // handlers registered ahead of it, so every input registers the handler
    // again (the last one registered runs first).
    void endWithoutTeardownAtExit() {
        static std::string workDir;
        workDir = dir_.path();
        if (std::atexit([] {
                std::error_code ignored;
                std::filesystem::remove_all(workDir, ignored);
                std::_Exit(0);
            }) != 0) {
            __builtin_trap();
        }
    }

    // The held device listed and bound to a live connection, the other one
    // listed; true when something had to be put back.
    bool restore() {
        bool changed = false;
        if (!client_ || !alive_) {
            connect();
            changed = true;
        }
        changed = manage("1-1", kHeld) | changed;
        changed = manage("1-2", kUnheld) | changed;
        std::optional<tavlink::Binding> binding = tavlink::findBindingOfDevice(kHeld);
        if (binding && binding->connectionId == id_) return changed;
        if (binding) tavlink::removeBinding(binding->id);
        auto use = tavlink::ProtocolMessage::create(tavlink::kMsgUseDevice, 0);
        use->setDeviceAddress(kHeld);
        handle(std::move(use));
        while (std::optional<ClientMessage> m = client_->receive()) {
            if (m->type == tavlink::kMsgBindResult && m->deviceAddress == kHeld) return true;
        }
        alive_ = false;
        return true;
    }

    void run(const std::uint8_t* data, std::size_t size) {
        workerRequests_.clear();
        restore();
        if (!alive_) return;
        std::size_t at = 0;
        for (std::size_t n = 0; n < kMaxRequests && at + 4 <= size; ++n) {
            const std::uint8_t type = data[at];
            const std::uint8_t flags = data[at + 1];
            std::size_t length = (data[at + 2] | data[at + 3] << 8) % (kMaxPayload + 1);
            at += 4;
            length = std::min(length, size - at);
            auto m = tavlink::ProtocolMessage::create(type, static_cast<std::uint32_t>(length));
            if (length > 0) std::memcpy(m->payload(), data + at, length);
            boundTransferLengths(*m);
            const std::uint8_t* payload = data + at;
            at += length;
            switch (flags & 3) {
                case 0: m->setDeviceAddress(kHeld); break;
                case 1: m->setDeviceAddress(kUnheld); break;
                case 2: m->setDeviceAddress(0); break;
                default: m->setDeviceAddress(length >= 4 ? payload[0] | payload[1] << 8 : 99); break;
            }
            m->setReserved(flags >> 2);
            const std::uint32_t sequence = next();
            if (answeredByWorker(type)) workerRequests_.push_back(sequence);
            const std::uint32_t context[] = {sequence, kMarker, 0, flags, 0};
            for (int i = 0; i < tavlink::ProtocolMessage::kContextWords; ++i) m->setContext(i, context[i]);
            handle(std::move(m));
        }
        // The echo's reply is queued after every reply the requests above sent
        // themselves; what their completions send may come later.
        if (!roundTrip()) return;
        // What the input changed is put back before it ends, so an input that
        // released the device or dropped its connection leaves as much behind
        // as one that did neither: libFuzzer takes any input that ends with
        // more allocations than frees for a leak, runs it again and scans the
        // heap, which costs more than the input itself.
        settle();
        if (restore()) settle();
    }

private:
    void count(const ClientMessage& m) {
        if (m.context[1] != kMarker) return;
        if (isAnswer(m.type) && ++answers_[m.context[0] % answers_.size()] > 1) __builtin_trap();
    }

    // An echo, and every message until its reply; false (and a fresh
    // connection next time) when the server dropped the client or is stuck.
    bool roundTrip() {
        auto echo = tavlink::ProtocolMessage::create(tavlink::kMsgEcho, 0);
        const std::uint32_t sequence = next();
        const std::uint32_t context[] = {sequence, kMarker, 1, 0, 0};
        for (int i = 0; i < tavlink::ProtocolMessage::kContextWords; ++i) echo->setContext(i, context[i]);
        handle(std::move(echo));
        for (;;) {
            std::optional<ClientMessage> m = client_->receive(ProtocolClient::Ms(10000));
            if (!m) return alive_ = false;
            count(*m);
            if (m->context[1] == kMarker && m->type == tavlink::kMsgEchoReply && m->context[2] == 1 &&
                m->context[0] == sequence) {
                return true;
            }
        }
    }

    // Until the held device has nothing queued or in flight, then past what
    // it sent: completions that came after the input's echo would otherwise
    // be freed in the next input.
    void settle() {
        awaitWorkerAnswers();
        // An unignore rescans on a thread of its own; what it allocates is
        // the input's until it ends.
        tavlink::waitForRescans();
        bool waited = false;
        for (int wait = 0; alive_ && wait < 20000 && busy(); ++wait) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            waited = true;
        }
        if (alive_ && waited) roundTrip();
    }

    // Hub requests are carried out on worker threads of their own and each
    // is answered once, refused or not; a few are let go after a while.
    static bool answeredByWorker(std::uint8_t type) {
        return type == tavlink::kMsgGetPortStatus || type == tavlink::kMsgSetPortPower ||
               type == tavlink::kMsgHubControl;
    }

    void awaitWorkerAnswers() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        for (std::uint32_t sequence : workerRequests_) {
            while (alive_ && answers_[sequence % answers_.size()] == 0) {
                auto left = std::chrono::duration_cast<ProtocolClient::Ms>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) break;
                if (std::optional<ClientMessage> m = client_->receive(left)) count(*m);
            }
        }
        workerRequests_.clear();
    }

    bool busy() {
        std::size_t work = 0;
        tavlink::withManagedDevice(kHeld, [&](tavlink::ManagedDevice& device) {
            if (device.engine) work = device.engine->inFlightCount() + device.engine->queuedOpCount();
        });
        return work > 0;
    }

    // As the connection's dispatcher does: the handler borrows or adopts the message.
    void handle(tavlink::MessagePtr message) {
        tavlink::handlerTable().handle(id_, message);
        if (message) tavlink::messageFree(std::move(message));
    }

    // A request's sequence number; its answer count starts at 0. Late answers
    // of earlier inputs still count, as long as they come within the ring.
    std::uint32_t next() {
        ++sequence_;
        answers_[sequence_ % answers_.size()] = 0;
        return sequence_;
    }

    std::shared_ptr<SimulatedUsbDevice> node(const std::string& path) {
        std::lock_guard<std::mutex> guard(nodesLock_);
        auto& device = nodes_[path];
        if (!device) {
            device = SimulatedUsbDevice::create();
            // Every URB completes at once with a few bytes (filling large
            // buffers byte by byte would be most of the work); control
            // transfers return nothing.
            device->setResponder([](const usbdevfs_urb& urb) {
                return SimulatedUsbDevice::Completion{0, std::min(urb.buffer_length, 64)};
            });
            device->setControlHandler([](usbdevfs_ctrltransfer&) { return 0; });
        }
        return device;
    }

    bool manage(const std::string& name, std::uint32_t address) {
        if (tavlink::isDeviceManaged(address)) return false;
        tavlink::setConfigProperty("IgnoredDevices", "");
        std::string path = tavlink::platform::sysPath("bus/usb/devices/" + name);
        std::optional<tavlink::ListedDevice> listed;
        {
            std::lock_guard<std::mutex> guard(tavlink::deviceAdditionLock());
            if (std::optional<std::string> uevent = tavlink::readSysfsFile(path, "uevent", true)) {
                listed = tavlink::processDeviceAdded(*uevent, path, false);
            }
        }
        if (listed) tavlink::announceListedDevice(*listed);
        return true;
    }

    void connect() {
        if (client_) tavlink::disconnectAllClients("fuzz reconnect");
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) __builtin_trap();
        sockaddr_storage peer{};
        auto& in = reinterpret_cast<sockaddr_in&>(peer);
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(0x7f000001);
        tavlink::createConnection(std::make_unique<tavlink::TcpTransport>(pair[0], tavlink::TcpTransport::Kind::Accepted),
                                  peer);
        client_ = std::make_unique<ProtocolClient>();
        client_->adopt(pair[1]);
        id_ = tavlink::connectionIds().back();
        alive_ = client_->send(ClientMessage::of(tavlink::kMsgHello,
                                                 tavlink::test::helloPayload("fuzz", "fuzz-host", {6, 0, 0})));
        // The hello goes the client's way; the requests that follow are handled here, after it.
        alive_ = alive_ && client_->receiveType(tavlink::kMsgServerInfo);
    }

    tavlink::test::TempDir dir_;
    std::unique_ptr<tavlink::test::UsbFixtureTree> tree_;
    tavlink::ServerHookEnvironment environment_;
    std::mutex nodesLock_;
    std::map<std::string, std::shared_ptr<SimulatedUsbDevice>> nodes_;
    std::unique_ptr<ProtocolClient> client_;
    std::uint16_t id_ = 0;
    bool alive_ = false;
    std::uint32_t sequence_ = 0;
    // Allocated once: a table that grew with the inputs would look like a leak to every input.
    std::vector<std::uint8_t> answers_ = std::vector<std::uint8_t>(1 << 20);
    std::vector<std::uint32_t> workerRequests_ = [] {
        std::vector<std::uint32_t> sequences;
        sequences.reserve(kMaxRequests);
        return sequences;
    }();
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness harness;
    harness.run(data, size);
    harness.endWithoutTeardownAtExit();
    return 0;
}
