#include "net/connection_limits.h"

#include "runtime/logger.h"
#include "runtime/text_helpers.h"

namespace tavlink {

ConnectionSlot::ConnectionSlot(ConnectionSlot&& other) noexcept
    : limits_(other.limits_), key_(std::move(other.key_)) {
    other.limits_ = nullptr;
    other.key_.reset();
}

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
    if (this != &other) {
        release();
        limits_ = other.limits_;
        key_ = std::move(other.key_);
        other.limits_ = nullptr;
        other.key_.reset();
    }
    return *this;
}

ConnectionSlot::~ConnectionSlot() { release(); }

void ConnectionSlot::release() {
    if (!limits_) return;
    limits_->release(key_);
    limits_ = nullptr;
    key_.reset();
}

void ConnectionSlot::leaveAddress() {
    if (!limits_ || !key_) return;
    limits_->releaseAddress(*key_);
    key_.reset();
}

std::optional<ConnectionSlot> ConnectionLimits::reserve(const sockaddr_storage& peer, ConnectionOrigin origin) {
    const std::string address = addressToText(peer).value_or("(unknown address)");
    const bool perAddress = origin == ConnectionOrigin::Accepted;
    const char* refusal = nullptr;
    std::size_t limit = 0;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (count_ >= total_) {
            refusal = "in all";
            limit = total_;
        } else if (perAddress && perAddressCounts_[address] >= perAddress_) {
            refusal = "from one address";
            limit = perAddress_;
        } else {
            ++count_;
            if (!perAddress) return ConnectionSlot(this, std::nullopt);
            ++perAddressCounts_[address];
            return ConnectionSlot(this, address);
        }
        auto it = perAddressCounts_.find(address);
        if (it != perAddressCounts_.end() && it->second == 0) perAddressCounts_.erase(it);
    }
    if (unsigned refused = refusals_.occurred(address)) {
        logWarning("Refused %u connection(s) from %s: at most %zu connections %s", refused, address.c_str(), limit,
                   refusal);
    }
    return std::nullopt;
}

void ConnectionLimits::release(const std::optional<std::string>& key) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (count_ > 0) --count_;
    }
    if (key) releaseAddress(*key);
}

void ConnectionLimits::releaseAddress(const std::string& key) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = perAddressCounts_.find(key);
    if (it == perAddressCounts_.end()) return;
    if (--it->second == 0) perAddressCounts_.erase(it);
}

std::size_t ConnectionLimits::total() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return count_;
}

std::size_t ConnectionLimits::fromAddress(const std::string& addressText) const {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = perAddressCounts_.find(addressText);
    return it == perAddressCounts_.end() ? 0 : it->second;
}

ConnectionLimits& connectionLimits() {
    static ConnectionLimits limits(kMaxConnectionsPerAddress, kMaxConnections);
    return limits;
}

std::optional<ConnectionSlot> reserveConnectionSlot(const sockaddr_storage& peer, ConnectionOrigin origin) {
    return connectionLimits().reserve(peer, origin);
}

}  // namespace tavlink
