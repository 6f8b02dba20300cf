// How replies reach a client: whoever sends writes the reply itself when
// nothing of the connection is queued, else hands it to "tx"; device requests
// are handled on the receiver. In-process, over a socketpair, with
// the real handlers, engine and completions and a simulated usbfs device.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <set>
#include <thread>

#include "net/connection/connection_sending.h"
#include "net/wire/message_types.h"
#include "server/binding_list.h"
#include "server/device_manager.h"
#include "tests/support/device_request_payloads.h"
#include "tests/support/in_process_request_path.h"
#include "tests/support/protocol_client.h"
#include "tests/support/simulated_usb_device.h"
#include "tests/support/socketpair_connection.h"
#include "tests/support/temp_dir.h"
#include "usb/device_engine.h"
#include "usb/urb_limits.h"

namespace tavlink {
namespace {

using test::Bytes;
using test::ClientMessage;
using test::ProtocolClient;
using test::SimulatedUsbDevice;
using namespace std::chrono_literals;

constexpr std::uint32_t kAddress = 117;

// Counts the URBs the reaper has taken back.
class CountingUsbfs final : public UsbfsFile {
public:
    explicit CountingUsbfs(UsbfsHandle inner) : inner_(std::move(inner)) {}
    int ioctl(unsigned long request, void* argument) override {
        int rc = inner_->ioctl(request, argument);
        if (rc == 0 && request == USBDEVFS_REAPURBNDELAY) {
            std::lock_guard<std::mutex> guard(mutex_);
            ++reaped_;
            changed_.notify_all();
        }
        return rc;
    }
    int reap(usbdevfs_urb** urb) override {
        int rc = inner_->reap(urb);
        if (rc == 0) {
            std::lock_guard<std::mutex> guard(mutex_);
            ++reaped_;
            changed_.notify_all();
        }
        return rc;
    }
    void interruptReap() override { inner_->interruptReap(); }
    void* mapMemory(std::size_t length) override { return inner_->mapMemory(length); }
    bool waitReaped(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 60s, [&] { return reaped_ >= count; });
    }

private:
    UsbfsHandle inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t reaped_ = 0;
};

class ReplyPath : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(path_.start(kAddress, "/sys/devices/sim/1-1.7", [this](UsbfsHandle inner) {
            usbfs = std::make_shared<CountingUsbfs>(std::move(inner));
            return usbfs;
        }));
        device = path_.device;
    }

    void TearDown() override {
        if (binding_) removeBinding(binding_);
        path_.stop();
    }

    // A connection that holds the device's binding.
    std::unique_ptr<ProtocolClient> holder(std::uint16_t* connectionId = nullptr) {
        binding_ = 950;
        return test::connectHolder(kAddress, binding_, connectionId);
    }

    static ClientMessage bulkIn(std::uint32_t sequence, std::uint32_t length) {
        ClientMessage m = ClientMessage::of(kMsgBulkTransfer, test::bulkPayload(0x81, 0, USBDEVFS_URB_TYPE_BULK, length));
        m.context = {sequence, 0, 0, 0, 0};
        m.deviceAddress = kAddress;
        return m;
    }

    std::shared_ptr<SimulatedUsbDevice> device;
    std::shared_ptr<CountingUsbfs> usbfs;

private:
    test::CompletingRequestPath path_;
    std::uint16_t binding_ = 0;
};

// Joins a thread however the test leaves its scope.
struct Joining {
    std::thread thread;
    ~Joining() {
        if (thread.joinable()) thread.join();
    }
};

// Replies of every size, some written at once by their sender and some left
// to "tx" (queued behind others, or begun and finished there), while the
// client writes and reads at the same time. Three threads send stamped
// messages one at a time (the stamp gives the order they were completed in),
// the device's threads send transfer replies, and the receiver answers echoes
// itself: the stamped messages must arrive in stamp order, the echoes in
// request order, and every transfer reply exactly once.
TEST_F(ReplyPath, DirectAndQueuedRepliesArriveInCompletionOrderUnderFullDuplexLoad) {
    constexpr std::uint32_t kRequests = 300;
    constexpr std::uint32_t kStamped = 900;
    const std::uint32_t lengths[] = {16, 180 * 1024, 512, 4096, 96 * 1024, 0};
    std::uint16_t connectionId = 0;
    auto client = holder(&connectionId);

    std::atomic<bool> sendFailed{false};
    Joining writer{std::thread([&] {
        for (std::uint32_t i = 0; i < kRequests; ++i) {
            ClientMessage echo = ClientMessage::of(kMsgEcho);
            echo.context = {i, 1, 0, 0, 0};
            if (!client->send(bulkIn(i, lengths[i % std::size(lengths)])) || !client->send(echo)) {
                sendFailed = true;
                return;
            }
        }
    })};
    std::mutex completing;
    std::uint32_t nextStamp = 0;
    auto completer = [&] {
        for (;;) {
            std::lock_guard<std::mutex> guard(completing);
            if (nextStamp == kStamped) return;
            const std::uint32_t stamp = nextStamp++;
            const std::uint32_t length = lengths[stamp % std::size(lengths)];
            auto message = ProtocolMessage::create(kMsgEchoReply, length);
            message->setContext(0, stamp);
            message->setContext(1, 2);
            if (length > 0) message->payload()[length - 1] = static_cast<std::uint8_t>(stamp);
            sendToConnection(connectionId, std::move(message));
        }
    };
    Joining completers[3] = {{std::thread(completer)}, {std::thread(completer)}, {std::thread(completer)}};

    std::uint32_t nextEcho = 0, expectedStamp = 0;
    std::set<std::uint32_t> transfers;
    while (transfers.size() < kRequests || nextEcho < kRequests || expectedStamp < kStamped) {
        auto reply = client->receive(60s);
        ASSERT_TRUE(reply) << transfers.size() << " transfers, " << nextEcho << " echoes, " << expectedStamp
                           << " stamped messages arrived";
        if (reply->type == kMsgEchoReply && reply->context[1] == 1) {
            ASSERT_EQ(reply->context[0], nextEcho) << "echo replies out of order";
            ++nextEcho;
        } else if (reply->type == kMsgEchoReply && reply->context[1] == 2) {
            ASSERT_EQ(reply->context[0], expectedStamp) << "replies out of completion order";
            const std::uint32_t length = lengths[expectedStamp % std::size(lengths)];
            ASSERT_EQ(reply->payload.size(), length);
            if (length > 0) {
                ASSERT_EQ(reply->payload.back(), static_cast<std::uint8_t>(expectedStamp));
            }
            ++expectedStamp;
        } else if (reply->type == kMsgBulkTransferResult) {
            const std::uint32_t length = lengths[reply->context[0] % std::size(lengths)];
            ASSERT_TRUE(transfers.insert(reply->context[0]).second) << "answered twice";
            ASSERT_EQ(reply->payloadU32(0), length);
            ASSERT_EQ(reply->payload.size(), 4 + length);
            if (length > 0) {
                ASSERT_EQ(reply->payload.back(), SimulatedUsbDevice::inByte(0x81, length - 1));
            }
        }
    }
    EXPECT_FALSE(sendFailed);
}

// The client sends requests whose replies far exceed what its socket holds and
// reads nothing: the reaper still takes every URB back (a completion never
// waits for the client), and once the client reads, every reply arrives once.
TEST_F(ReplyPath, ClientThatStopsReadingDoesNotStallTheReaper) {
    constexpr std::uint32_t kRequests = 96;
    constexpr std::uint32_t kLength = 128 * 1024;
    auto client = holder();
    for (std::uint32_t i = 0; i < kRequests; ++i) ASSERT_TRUE(client->send(bulkIn(i, kLength)));
    const std::size_t urbsPerRequest = kLength / kSmallUrbSize;
    ASSERT_TRUE(usbfs->waitReaped(kRequests * urbsPerRequest))
        << "a reply to a client that does not read held up the device's reaper";

    std::set<std::uint32_t> answered;
    while (answered.size() < kRequests) {
        auto reply = client->receiveType(kMsgBulkTransferResult, 60s);
        ASSERT_TRUE(reply) << answered.size() << " replies arrived";
        ASSERT_TRUE(answered.insert(reply->context[0]).second) << "answered twice";
        ASSERT_EQ(reply->payloadU32(0), kLength);
    }
}

}  // namespace
}  // namespace tavlink
