// A link whose handshake fails, or that the stop overtakes, keeps its slot
// until its descriptor is closed: a slot given back earlier lets a newcomer in
// while the old thread and socket still live, past the bound.
#include "net/admission/pending_handshakes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "tests/support/socket_address.h"

namespace tavlink {
namespace {

// What another source's newcomer found while the link was being closed.
struct CloseWitness {
    ConnectionLimits* limits = nullptr;
    std::atomic<int> closes{0};
    std::atomic<int> newcomerAdmittedDuringClose{0};
};

class FailingLink : public Transport {
public:
    FailingLink(CloseWitness& witness, bool blockHandshake) : witness_(witness), blockHandshake_(blockHandshake) {}
    int setNoDelay() override { return 0; }
    void shutdown() override {}
    int localAddress(sockaddr_storage*, socklen_t*) override { return -1; }
    int handshake() override {
        if (!blockHandshake_) return 0;
        std::unique_lock<std::mutex> guard(mutex_);
        woken_.wait(guard, [this] { return interrupted_; });
        return 0;
    }
    void interrupt() override {
        std::lock_guard<std::mutex> guard(mutex_);
        interrupted_ = true;
        woken_.notify_all();
    }
    ssize_t read(void*, std::size_t) override { return -1; }
    ssize_t write(const void*, std::size_t, bool) override { return -1; }
    void close() override {
        auto newcomer = witness_.limits->reserve(test::socketAddress("192.0.2.99").value(), ConnectionOrigin::Accepted);
        if (newcomer) witness_.newcomerAdmittedDuringClose.fetch_add(1);
        witness_.closes.fetch_add(1);
    }
    std::string describe() const override { return "failing test link"; }

private:
    CloseWitness& witness_;
    const bool blockHandshake_;
    std::mutex mutex_;
    std::condition_variable woken_;
    bool interrupted_ = false;
};

class NoIntake : public ConnectionIntake {
public:
    int takeConnection(std::unique_ptr<Transport>, const sockaddr_storage&, ConnectionSlot) override { return 0; }
};

TEST(PendingHandshakes, AFailedOrStoppedLinkHoldsItsSlotUntilItsSocketIsClosed) {
    struct Case {
        const char* name;
        bool stopped;  // the handshake waits until the stop interrupts it
    };
    for (const Case& c : {Case{"handshake failed", false}, Case{"stop overtook the handshake", true}}) {
        SCOPED_TRACE(c.name);
        ConnectionLimits limits(1, 1);
        CloseWitness witness;
        witness.limits = &limits;
        NoIntake intake;
        const sockaddr_storage peer = test::socketAddress("192.0.2.1").value();
        auto slot = limits.reserve(peer, ConnectionOrigin::Accepted);
        ASSERT_TRUE(slot);
        {
            PendingHandshakes handshakes(intake);
            handshakes.start(std::make_unique<FailingLink>(witness, c.stopped), peer, std::move(*slot));
            if (c.stopped) handshakes.endAll();
        }
        EXPECT_EQ(witness.closes.load(), 1);
        EXPECT_EQ(witness.newcomerAdmittedDuringClose.load(), 0);
        EXPECT_TRUE(limits.reserve(peer, ConnectionOrigin::Accepted)) << "the slot came back once closed";
    }
}

}  // namespace
}  // namespace tavlink
