/*
 * Runs a single lazily started thread that sleeps until the earliest known control deadline and
 * then asks every listed engine to discard its overdue control URBs. Each engine's reply is the
 * next deadline it needs, and the earliest of these becomes the new wake time. All state (engines,
 * wakeAt, stopping) is guarded by one mutex. The timer thread calls into engines while it holds
 * that mutex, so unlisting under the same mutex cannot finish while an engine is being served.
 */
#include "usb/control_deadlines.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "runtime/logger.h"
#include "runtime/thread.h"
#include "usb/device_engine.h"

namespace tavlink {
namespace {

using Clock = std::chrono::steady_clock;

// wakeAt equal to time_point::max() means no deadline is pending, and the thread then waits
// without a time-out.
struct DeadlineTimer {
    std::mutex mutex;  // before any engine's in-flight lock
    std::condition_variable changed;
    std::vector<DeviceEngine*> engines;
    Clock::time_point wakeAt = Clock::time_point::max();
    bool stopping = false;
    Thread thread;

    ~DeadlineTimer() { stop(); }

    // Under mutex; started with the first deadline.
    void startLocked() {
        // Only one timer thread runs; later calls only move wakeAt. stopping is cleared so that a
        // timer stopped earlier can start again.
        if (thread.joinable()) return;
        stopping = false;
        if (int rc = thread.start("ctlTimer", [this] { run(); }); rc != 0) {
            logError("Error %d starting the control time-out timer", rc);
        }
    }

    void stop() {
        {
            std::lock_guard<std::mutex> guard(mutex);
            // A timer that never started has nothing to stop.
            if (!thread.joinable()) return;
            stopping = true;
            changed.notify_one();
        }
        // The join happens outside the lock because run() needs the mutex to see stopping and
        // return.
        thread.join();
        std::lock_guard<std::mutex> guard(mutex);
        // Resetting wakeAt lets the next noteControlDeadline start a new thread, because any real
        // deadline is earlier than max().
        wakeAt = Clock::time_point::max();
    }

    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping) {
            if (wakeAt == Clock::time_point::max()) {
                changed.wait(lock);
            } else {
                changed.wait_until(lock, wakeAt);
            }
            if (stopping) return;
            // An early or spurious wake, or a wake only to move wakeAt earlier, sleeps again until
            // the current wakeAt.
            if (Clock::now() < wakeAt) continue;
            Clock::time_point next = Clock::time_point::max();
            // Each engine discards what is overdue and reports its next deadline. For example,
            // engines reporting now+2s and max() leave wakeAt at now+2s, and if every engine
            // reports max() the thread waits untimed.
            for (DeviceEngine* engine : engines) next = std::min(next, engine->discardOverdueControls());
            wakeAt = next;
        }
    }
};

DeadlineTimer& timer() {
    // The local static is built on first use, and its destructor stops the thread at process exit.
    static DeadlineTimer instance;
    return instance;
}

}  // namespace

void listControlDeadlines(DeviceEngine& engine) {
    DeadlineTimer& t = timer();
    std::lock_guard<std::mutex> guard(t.mutex);
    t.engines.push_back(&engine);
}

void unlistControlDeadlines(DeviceEngine& engine) {
    DeadlineTimer& t = timer();
    std::lock_guard<std::mutex> guard(t.mutex);
    t.engines.erase(std::remove(t.engines.begin(), t.engines.end(), &engine), t.engines.end());
}

void noteControlDeadline(Clock::time_point deadline) {
    DeadlineTimer& t = timer();
    std::lock_guard<std::mutex> guard(t.mutex);
    // A deadline no earlier than the pending wake is caught by that wake's scan, so the timer is
    // not disturbed for it.
    if (deadline >= t.wakeAt) return;
    t.startLocked();
    t.wakeAt = deadline;
    t.changed.notify_one();
}

void stopControlDeadlineTimer() { timer().stop(); }

}  // namespace tavlink
