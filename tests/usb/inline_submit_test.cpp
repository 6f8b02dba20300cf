// Transfers submitted on the requesting thread when the device is idle, and
// queued for the op thread otherwise: ordered operations never overlap a
// submission, and one endpoint's transfers reach the device in request order.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/usb/engine_fixture.h"

namespace tavlink::test {
namespace {

using Completion = SimulatedUsbDevice::Completion;

// What the device saw: per endpoint, the order in which transfers (known by
// their buffer) were submitted, and on which thread.
class SubmissionLog {
public:
    void expect(std::uint8_t* buffer, std::uint8_t endpoint, int index) {
        std::lock_guard<std::mutex> guard(mutex_);
        index_[buffer] = {endpoint, index};
    }
    void record(const usbdevfs_urb& urb, std::thread::id requester) {
        std::lock_guard<std::mutex> guard(mutex_);
        auto found = index_.find(static_cast<std::uint8_t*>(urb.buffer));
        if (found == index_.end()) return;
        order_[found->second.first].push_back(found->second.second);
        (std::this_thread::get_id() == requester ? inline_ : queued_)++;
    }
    std::vector<int> order(std::uint8_t endpoint) {
        std::lock_guard<std::mutex> guard(mutex_);
        return order_[endpoint];
    }
    int inlineCount() {
        std::lock_guard<std::mutex> guard(mutex_);
        return inline_;
    }
    int queuedCount() {
        std::lock_guard<std::mutex> guard(mutex_);
        return queued_;
    }

private:
    std::mutex mutex_;
    std::map<std::uint8_t*, std::pair<std::uint8_t, int>> index_;
    std::map<std::uint8_t, std::vector<int>> order_;
    int inline_ = 0, queued_ = 0;
};

// Requests made so far by the requesting threads. An observer that holds up
// the op thread waits for some more of them, so that any submission they
// would make at once happens while it waits; and the test can park the
// requesters, so that an op it queues finds nothing queued around it.
class Progress {
public:
    explicit Progress(int requesters) : requesters_(requesters) {}
    // Before each request: waits while the requesters are parked.
    void gate() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++parked_;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(20), [&] { return !paused_; });
        --parked_;
    }
    void advance() {
        std::lock_guard<std::mutex> guard(mutex_);
        ++made_;
        changed_.notify_all();
    }
    void finish() {
        std::lock_guard<std::mutex> guard(mutex_);
        ++finished_;
        changed_.notify_all();
    }
    // Parks the requesters once each has made `more` more requests (or is done).
    void park(int more) {
        std::unique_lock<std::mutex> lock(mutex_);
        const int target = made_ + more;
        changed_.wait_for(lock, std::chrono::seconds(20), [&] { return made_ >= target || done(); });
        paused_ = true;
        changed_.wait_for(lock, std::chrono::seconds(20), [&] { return parked_ + finished_ >= requesters_; });
    }
    void resume() {
        std::lock_guard<std::mutex> guard(mutex_);
        paused_ = false;
        changed_.notify_all();
    }
    // Until `more` requests after now, or every requester is done.
    void awaitMore(int more) {
        std::unique_lock<std::mutex> lock(mutex_);
        const int target = made_ + more;
        changed_.wait_for(lock, std::chrono::seconds(20), [&] { return made_ >= target || done(); });
    }

private:
    bool done() const { return finished_ >= requesters_; }

    const int requesters_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int made_ = 0, finished_ = 0, parked_ = 0;
    bool paused_ = false;
};

std::vector<int> upTo(int count) {
    std::vector<int> all(count);
    for (int i = 0; i < count; ++i) all[i] = i;
    return all;
}

class InlineSubmitTest : public EngineTest {
protected:
    // One requester: `count` single-URB transfers on the endpoint, one after the other.
    void sendTransfers(std::uint8_t endpoint, int count, int firstId, std::vector<std::vector<std::uint8_t>>& buffers) {
        for (int i = 0; i < count; ++i) {
            progress.gate();
            log.expect(buffers[i].data(), endpoint, i);
            queueDeviceOp(bulkOp(endpoint, 64, buffers[i].data(), results.transfer(firstId + i)));
            progress.advance();
        }
        progress.finish();
    }

    void expectEachAnsweredOnce(int firstId, int count) {
        for (int i = 0; i < count; ++i) {
            TransferResult result = results.get(firstId + i);
            EXPECT_EQ(result.calls, 1) << "transfer " << firstId + i;
            EXPECT_EQ(result.status, 0) << "transfer " << firstId + i;
        }
    }

    SubmissionLog log;
    Progress progress{2};
};

struct OrderedOp {
    const char* name;
    unsigned long heldAt;  // the request during which the op thread is held up
    std::function<std::unique_ptr<DeviceOp>(InlineSubmitTest&, Results&, int id)> build;
};

std::unique_ptr<DeviceOp> engineOp(std::uint32_t kind) {
    auto op = std::make_unique<DeviceOp>();
    op->deviceAddress = 114;
    op->kind = kind;
    return op;
}

std::unique_ptr<DeviceOp> urblessControl(std::array<std::uint8_t, 8> setup, Results& results, int id) {
    auto op = engineOp(kOpControlTransfer);
    std::copy(setup.begin(), setup.end(), op->setup);
    op->controlCallback = results.transfer(id);
    return op;
}

const OrderedOp kOrderedOps[] = {
    {"reset", USBDEVFS_RESET,
     [](InlineSubmitTest&, Results& results, int id) {
         auto op = engineOp(kOpResetDevice);
         op->simpleCallback = results.simple(id);
         return op;
     }},
    {"reset and restore", USBDEVFS_SETINTERFACE,
     [](InlineSubmitTest&, Results& results, int id) {
         auto op = engineOp(kOpResetAndRestore);
         op->configurationValue = 1;
         op->altSettings = {0};
         op->simpleCallback = results.simple(id);
         return op;
     }},
    {"set configuration", USBDEVFS_SETCONFIGURATION,
     [](InlineSubmitTest&, Results& results, int id) {
         return urblessControl({0x00, 9, 1, 0, 0, 0, 0, 0}, results, id);
     }},
    {"set interface", USBDEVFS_SETINTERFACE,
     [](InlineSubmitTest&, Results& results, int id) {
         return urblessControl({0x01, 11, 0, 0, 0, 0, 0, 0}, results, id);
     }},
    {"clear halt", USBDEVFS_CLEAR_HALT,
     [](InlineSubmitTest&, Results& results, int id) {
         auto op = engineOp(kOpClearHalt);
         op->endpoint = 0x81;
         op->simpleCallback = results.simple(id);
         return op;
     }},
    {"streams", USBDEVFS_ALLOC_STREAMS,
     [](InlineSubmitTest&, Results& results, int id) {
         auto op = engineOp(kOpAllocStreams);
         op->numStreams = 4;
         op->endpointList = {0x81};
         op->streamsCallback = results.streams(id);
         return op;
     }},
};

// Two requesters keep submitting while every kind of ordered operation is
// queued among their transfers. They are parked while it is queued, so that
// it is alone on the op queue; it lets them go on from the middle of its work
// and holds the op thread there until they have made more requests. None of
// those may reach the device before the operation is over, and each endpoint
// still sees its transfers in request order.
TEST_F(InlineSubmitTest, OrderedOperationsNeverOverlapAnInlineSubmission) {
    constexpr int kPerEndpoint = 300;
    constexpr std::uint8_t kEndpoints[] = {0x81, 0x02};
    std::atomic<int> orderedHeld{0}, overlaps{0}, holds{0};
    std::atomic<unsigned long> heldAt{0};
    device->setResponder([&](const usbdevfs_urb& urb) -> std::optional<Completion> {
        log.record(urb, std::thread::id());
        return Completion{};
    });
    device->setCallObserver([&](unsigned long request) {
        if (request == USBDEVFS_SUBMITURB) {
            if (orderedHeld.load() > 0) ++overlaps;
            return;
        }
        if (request != heldAt.load()) return;
        ++holds;
        ++orderedHeld;
        progress.resume();
        progress.awaitMore(8);
        --orderedHeld;
    });

    std::vector<std::vector<std::uint8_t>> buffers[2];
    for (auto& set : buffers) set.assign(kPerEndpoint, std::vector<std::uint8_t>(64));
    std::thread first([&] { sendTransfers(kEndpoints[0], kPerEndpoint, 0, buffers[0]); });
    std::thread second([&] { sendTransfers(kEndpoints[1], kPerEndpoint, kPerEndpoint, buffers[1]); });
    int id = 2 * kPerEndpoint;
    for (const OrderedOp& ordered : kOrderedOps) {
        SCOPED_TRACE(ordered.name);
        progress.park(40);
        // What the requesters queued before they parked goes out first.
        for (int i = 0; i < 4000 && engine->queuedOpCount() > 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        heldAt = ordered.heldAt;
        queueDeviceOp(ordered.build(*this, results, id));
        ASSERT_TRUE(results.waitForCall(id));
        progress.resume();
        EXPECT_EQ(results.get(id).calls, 1);
        heldAt = 0;
        ++id;
    }
    progress.resume();
    first.join();
    second.join();
    ASSERT_TRUE(results.waitFor(2 * kPerEndpoint + std::size(kOrderedOps)));

    EXPECT_EQ(holds.load(), static_cast<int>(std::size(kOrderedOps)));
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(log.order(kEndpoints[0]), upTo(kPerEndpoint));
    EXPECT_EQ(log.order(kEndpoints[1]), upTo(kPerEndpoint));
    expectEachAnsweredOnce(0, 2 * kPerEndpoint);
}

// The op thread is held up in the middle of submitting a queued transfer
// while the requester goes on: its later transfers queue behind instead of
// overtaking it, and once the device is idle again they go out at once.
TEST_F(InlineSubmitTest, InlineSubmissionNeverOvertakesAQueuedTransferOfTheEndpoint) {
    constexpr int kTransfers = 200;
    const std::thread::id self = std::this_thread::get_id();
    std::atomic<int> heldSubmissions{0};
    Progress requester{1};
    device->setResponder([&](const usbdevfs_urb& urb) -> std::optional<Completion> {
        log.record(urb, self);
        return Completion{};
    });
    device->setCallObserver([&](unsigned long request) {
        // Every fifth submission of the op thread waits for the requester.
        if (request != USBDEVFS_SUBMITURB || std::this_thread::get_id() == self) return;
        if (heldSubmissions++ % 5 == 0) requester.awaitMore(3);
    });

    // The first transfers queue behind an op that holds the op thread.
    std::mutex gate;
    std::unique_lock<std::mutex> hold(gate);
    auto blocker = opThreadBlocker(kAddress, gate);
    blocker->endpoint = 0x81;
    queueDeviceOp(std::move(blocker));
    std::vector<std::vector<std::uint8_t>> buffers(kTransfers, std::vector<std::uint8_t>(64));
    for (int i = 0; i < kTransfers; ++i) {
        // The second half waits for each answer, as a client of one transfer at
        // a time does; the op thread is no longer held for it.
        if (i == kTransfers / 2) requester.finish();
        if (i >= kTransfers / 2) {
            ASSERT_TRUE(results.waitFor(i));
        }
        log.expect(buffers[i].data(), 0x81, i);
        queueDeviceOp(bulkOp(0x81, 64, buffers[i].data(), results.transfer(i)));
        requester.advance();
        if (i == 4) hold.unlock();
    }
    ASSERT_TRUE(results.waitFor(kTransfers));

    EXPECT_EQ(log.order(0x81), upTo(kTransfers));
    expectEachAnsweredOnce(0, kTransfers);
    EXPECT_GT(log.queuedCount(), 5) << "the op thread submitted the queued transfers";
    EXPECT_GT(log.inlineCount(), 0) << "transfers to an idle device went out on the requesting thread";
}

}  // namespace
}  // namespace tavlink::test
