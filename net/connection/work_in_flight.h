#pragma once
// Work a request goes on with after its handler has returned (a hub request
// on its worker, a remote command, a rename, a nickname change). While any is
// under way, a connection whose client ended its stream is kept for the
// answers, up to its grace.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tavlink {

// Move-only; counts for its connection until destroyed. Keep it until the
// answer is queued.
class WorkInFlight {
public:
    WorkInFlight() = default;
    // Counts one more for the connection; nothing when it is gone.
    static WorkInFlight of(std::uint16_t connectionId);
    WorkInFlight(WorkInFlight&& other) noexcept = default;
    WorkInFlight& operator=(WorkInFlight&& other) noexcept;
    WorkInFlight(const WorkInFlight&) = delete;
    WorkInFlight& operator=(const WorkInFlight&) = delete;
    ~WorkInFlight() { release(); }

private:
    explicit WorkInFlight(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {}
    void release();

    std::shared_ptr<std::atomic<std::size_t>> count_;
};

}  // namespace tavlink
