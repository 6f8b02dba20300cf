/*
 * Holds a shared reference to a connection's in-flight counter, raised when the handle is made and
 * lowered once on release, destruction or move-assignment.
 */
#include "net/connection/work_in_flight.h"

#include "net/connection/connection_list.h"

namespace tavlink {

WorkInFlight WorkInFlight::of(std::uint16_t connectionId) {
    std::shared_ptr<std::atomic<std::size_t>> count;
    // A connection not found leaves count empty, so the handle counts nothing and its release does
    // nothing.
    withConnection(connectionId, [&](Connection& connection) {
        count = connection.workInFlight;
        count->fetch_add(1, std::memory_order_acq_rel);
    });
    return WorkInFlight(std::move(count));
}

WorkInFlight& WorkInFlight::operator=(WorkInFlight&& other) noexcept {
    if (this != &other) {
        release();
        count_ = std::move(other.count_);
    }
    return *this;
}

void WorkInFlight::release() {
    if (count_) count_->fetch_sub(1, std::memory_order_acq_rel);
    count_.reset();
}

}  // namespace tavlink
