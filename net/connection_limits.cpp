#include "net/connection_limits.h"

#include "runtime/logger.h"
#include "runtime/text_helpers.h"

namespace tavlink {

ConnectionSlot::ConnectionSlot(ConnectionSlot&& other) noexcept
    : limits_(other.limits_), key_(std::move(other.key_)), beforeHello_(other.beforeHello_) {
    other.limits_ = nullptr;
    other.key_.reset();
    other.beforeHello_ = false;
}

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
    if (this != &other) {
        release();
        limits_ = other.limits_;
        key_ = std::move(other.key_);
        beforeHello_ = other.beforeHello_;
        other.limits_ = nullptr;
        other.key_.reset();
        other.beforeHello_ = false;
    }
    return *this;
}

ConnectionSlot::~ConnectionSlot() { release(); }

void ConnectionSlot::release() {
    if (!limits_) return;
    limits_->release(key_, beforeHello_);
    limits_ = nullptr;
    key_.reset();
    beforeHello_ = false;
}

void ConnectionSlot::helloReceived() {
    if (!limits_ || !beforeHello_) return;
    limits_->leaveBeforeHello(key_);
    beforeHello_ = false;
}

std::optional<ConnectionSlot> ConnectionLimits::reserve(const sockaddr_storage& peer, ConnectionOrigin origin) {
    const std::string address = addressToText(peer).value_or("(unknown address)");
    const bool perAddress = origin == ConnectionOrigin::Accepted;
    const char* refusal = nullptr;
    std::size_t limit = 0;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        Counts& counts = perAddressCounts_[address];
        if (count_ >= total_) {
            refusal = "in all";
            limit = total_;
        } else if (perAddress && counts.all >= perAddress_) {
            refusal = "from one address";
            limit = perAddress_;
        } else if (beforeHelloCount_ >= beforeHelloTotal_) {
            refusal = "before hello in all";
            limit = beforeHelloTotal_;
        } else if (perAddress && counts.beforeHello >= beforeHelloPerAddress_) {
            refusal = "before hello from one address";
            limit = beforeHelloPerAddress_;
        } else {
            ++count_;
            ++beforeHelloCount_;
            if (!perAddress) {
                pruneLocked(address);
                return ConnectionSlot(this, std::nullopt);
            }
            ++counts.all;
            ++counts.beforeHello;
            return ConnectionSlot(this, address);
        }
        pruneLocked(address);
    }
    if (unsigned refused = refusals_.occurred(LogSource::address(address))) {
        logWarning("Refused %u connection(s) from %s: at most %zu connections %s", refused, address.c_str(), limit,
                   refusal);
    }
    return std::nullopt;
}

void ConnectionLimits::pruneLocked(const std::string& key) {
    auto it = perAddressCounts_.find(key);
    if (it != perAddressCounts_.end() && it->second.all == 0) perAddressCounts_.erase(it);
}

void ConnectionLimits::release(const std::optional<std::string>& key, bool beforeHello) {
    if (beforeHello) leaveBeforeHello(key);
    std::lock_guard<std::mutex> guard(mutex_);
    if (count_ > 0) --count_;
    if (!key) return;
    auto it = perAddressCounts_.find(*key);
    if (it == perAddressCounts_.end()) return;
    if (it->second.all > 0) --it->second.all;
    pruneLocked(*key);
}

void ConnectionLimits::leaveBeforeHello(const std::optional<std::string>& key) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (beforeHelloCount_ > 0) --beforeHelloCount_;
    if (!key) return;
    auto it = perAddressCounts_.find(*key);
    if (it != perAddressCounts_.end() && it->second.beforeHello > 0) --it->second.beforeHello;
}

std::size_t ConnectionLimits::total() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return count_;
}

std::size_t ConnectionLimits::fromAddress(const std::string& addressText) const {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = perAddressCounts_.find(addressText);
    return it == perAddressCounts_.end() ? 0 : it->second.all;
}

std::size_t ConnectionLimits::beforeHello() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return beforeHelloCount_;
}

ConnectionLimits& connectionLimits() {
    static ConnectionLimits limits(kMaxConnectionsPerAddress, kMaxConnections, kMaxBeforeHelloPerAddress,
                                   kMaxBeforeHello);
    return limits;
}

std::optional<ConnectionSlot> reserveConnectionSlot(const sockaddr_storage& peer, ConnectionOrigin origin) {
    return connectionLimits().reserve(peer, origin);
}

}  // namespace tavlink
