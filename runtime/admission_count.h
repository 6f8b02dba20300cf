#pragma once
// Work a client request starts that goes on after the request: at most a
// fixed number under way at once, and a shutdown that closes the count and
// waits for what is under way. No condition variable: work that outlasts the
// shutdown's wait may still end while the process exits and destroys its
// statics, and this record stays usable until then.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>

namespace tavlink {

class AdmissionCount {
public:
    enum class Admission { Admitted, Full, Closed };

    explicit AdmissionCount(std::size_t limit) : limit_(limit) {}
    AdmissionCount(const AdmissionCount&) = delete;
    AdmissionCount& operator=(const AdmissionCount&) = delete;

    // Admitted counts one more under way; the caller logs a refusal.
    Admission admit();
    // Each admitted one, once, when it has ended.
    void release();
    bool closed() const;
    void close();
    // Waits until none is under way or the deadline (none: no deadline) has
    // passed; how many are still under way.
    std::size_t waitIdle(std::optional<std::chrono::milliseconds> deadline);

private:
    mutable std::mutex lock_;  // innermost
    const std::size_t limit_;
    std::size_t running_ = 0;
    bool closed_ = false;
};

}  // namespace tavlink
