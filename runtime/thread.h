#pragma once
// A joinable (or detached) POSIX thread with a modest stack, so hundreds of
// connections fit a 32-bit host's address space. Stop signals stay blocked in
// every thread it starts: only main waits for them.
#include <pthread.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace tavlink {

class Thread {
public:
    static constexpr std::size_t kDefaultStack = 256 * 1024;

    Thread() = default;
    ~Thread();  // joins when still joinable
    Thread(Thread&& other) noexcept;
    Thread& operator=(Thread&& other) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // 0 or the pthread error number.
    int start(std::string name, std::function<void()> body, std::size_t stackSize = kDefaultStack);
    void join();
    bool joinable() const { return started_; }
    bool isCurrent() const;

    // Fire and forget; 0 or the pthread error number. The thread logs on
    // behalf of the caller's log source (LogSourceScope).
    static int detach(std::string name, std::function<void()> body, std::size_t stackSize = kDefaultStack);

private:
    pthread_t handle_{};
    bool started_ = false;
};

// Detached threads whose body has not ended yet.
std::size_t detachedThreadsRunning();
// Waits until no detached thread runs, at most the bound; how many still run.
// Shutdown waits so that none of them outlives what the exit tears down.
std::size_t waitForDetachedThreads(std::chrono::milliseconds bound);

// Tests only: starts of threads whose name begins with prefix fail with error,
// the next `times` of them or all (an empty prefix lets every start through again).
void failThreadStartsForTesting(std::string prefix, int error, unsigned times = 0);

}  // namespace tavlink
