/*
 * Starts named POSIX threads for Thread and Thread::detach through create, which passes a heap
 * Launch to trampoline. trampoline takes ownership, names the thread, frees the launch and then
 * runs the body under the launch's log source. SIGINT and SIGTERM are blocked around
 * pthread_create, so every new thread starts with them blocked. Detached threads are counted from
 * just before creation until their body and its captures are gone, and waitForDetachedThreads
 * polls that count. A mutex-guarded entry lets tests make chosen starts fail.
 */
#include "runtime/thread.h"

#include <signal.h>

#include <atomic>
#include <thread>

#include <memory>
#include <mutex>
#include <utility>

#include "runtime/log_throttle.h"

namespace tavlink {
namespace {

struct Launch {
    std::string name;
    std::function<void()> body;
    LogSource source;
    bool detached = false;
};

// Trivially destroyed: a detached thread still counts itself out after the
// exit has torn the other statics down.
std::atomic<std::size_t> g_detachedRunning{0};

void* trampoline(void* arg) {
    std::function<void()> body;
    LogSource source;
    bool detached = false;
    {
        // Freed before the body runs: whoever waits for what the body does
        // finds nothing of the launch left once it is done.
        std::unique_ptr<Launch> launch(static_cast<Launch*>(arg));
        if (!launch->name.empty()) {
            // Linux thread names hold at most 15 characters plus the terminator, so longer names
            // are cut.
            std::string shortName = launch->name.substr(0, 15);
            pthread_setname_np(pthread_self(), shortName.c_str());
        }
        body = std::move(launch->body);
        source = launch->source;
        detached = launch->detached;
    }
    {
        LogSourceScope scope(source);
        body();
        body = nullptr;  // what it captured goes before it counts as ended
    }
    // Counted out last, after the log scope and the body are gone, so a zero count means no
    // detached body or capture remains.
    if (detached) g_detachedRunning.fetch_sub(1, std::memory_order_acq_rel);
    return nullptr;
}

struct FailingStarts {
    std::mutex mutex;
    std::string prefix;
    int error = 0;
    unsigned remaining = 0;  // 0: every start
};

FailingStarts& failingStarts() {
    static FailingStarts failing;
    return failing;
}

int scriptedFailure(const std::string& name) {
    FailingStarts& failing = failingStarts();
    std::lock_guard<std::mutex> guard(failing.mutex);
    // A start whose name does not match the prefix, or any start while the prefix is empty, goes
    // through.
    if (failing.prefix.empty() || !name.starts_with(failing.prefix)) return 0;
    const int error = failing.error;
    // With times 2, the first two matching starts fail and the second one clears the prefix. With
    // times 0, remaining is never decremented and every matching start fails.
    if (failing.remaining > 0 && --failing.remaining == 0) failing.prefix.clear();
    return error;
}

int create(pthread_t* handle, bool detached, std::string name, std::function<void()> body, std::size_t stack) {
    // A scripted failure returns before any attribute, mask or count is touched.
    if (int error = scriptedFailure(name)) return error;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack);
    if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    // The caller's mask is kept in previous and restored after creation.
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    // A detached thread does work a client asked for: its lines count as that client's.
    auto launch = std::make_unique<Launch>(
        Launch{std::move(name), std::move(body), detached ? currentLogSource() : LogSource{}, detached});
    // Counted before pthread_create, so a thread that ends at once cannot decrement the count
    // before it was raised.
    if (detached) g_detachedRunning.fetch_add(1, std::memory_order_acq_rel);
    int rc = pthread_create(handle, &attr, trampoline, launch.get());
    // On success trampoline owns the launch. On failure the unique_ptr frees it here and the count
    // is taken back.
    if (rc == 0) launch.release();
    else if (detached) g_detachedRunning.fetch_sub(1, std::memory_order_acq_rel);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attr);
    return rc;
}

}  // namespace

std::size_t detachedThreadsRunning() { return g_detachedRunning.load(std::memory_order_acquire); }

std::size_t waitForDetachedThreads(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::size_t running = detachedThreadsRunning();
    // Polls every 5 ms. A zero bound returns the current count at once.
    while (running > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        running = detachedThreadsRunning();
    }
    return running;
}

void failThreadStartsForTesting(std::string prefix, int error, unsigned times) {
    FailingStarts& failing = failingStarts();
    std::lock_guard<std::mutex> guard(failing.mutex);
    failing.prefix = std::move(prefix);
    failing.error = error;
    failing.remaining = times;
}

Thread::~Thread() { join(); }

// The moved-from object no longer counts as started, so only one object ever joins the thread.
Thread::Thread(Thread&& other) noexcept : handle_(other.handle_), started_(other.started_) {
    other.started_ = false;
}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        // Any thread this object already held is joined before it takes over the other's.
        join();
        handle_ = other.handle_;
        started_ = other.started_;
        other.started_ = false;
    }
    return *this;
}

int Thread::start(std::string name, std::function<void()> body, std::size_t stackSize) {
    // Calling start again blocks until the earlier thread ends.
    join();
    int rc = create(&handle_, false, std::move(name), std::move(body), stackSize);
    started_ = rc == 0;
    return rc;
}

void Thread::join() {
    if (!started_) return;
    // Cleared before joining, so a later join or the destructor does nothing.
    started_ = false;
    pthread_join(handle_, nullptr);
}

bool Thread::isCurrent() const { return started_ && pthread_equal(handle_, pthread_self()); }

int Thread::detach(std::string name, std::function<void()> body, std::size_t stackSize) {
    pthread_t handle;
    // The handle is discarded; a detached thread is never joined.
    return create(&handle, true, std::move(name), std::move(body), stackSize);
}

}  // namespace tavlink
