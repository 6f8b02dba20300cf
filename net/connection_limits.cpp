/*
 * Counts connections in all, per source address and before hello, and admits or refuses newcomers
 * against those limits. A ConnectionSlot keeps its place counted until destroyed; helloReceived
 * takes it out of the before-hello counts, and setCloser says how to close it if a newcomer evicts
 * it. A shared Eviction record, under its own mutex, carries the closer and tells the limits
 * whether an eviction already took the slot's counts.
 */
#include "net/connection_limits.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "net/connection_admission.h"
#include "runtime/logger.h"
#include "runtime/text_helpers.h"

namespace tavlink {

// The moved-from slot is left without limits or ticket, so its destructor releases nothing.
ConnectionSlot::ConnectionSlot(ConnectionSlot&& other) noexcept
    : limits_(other.limits_),
      key_(std::move(other.key_)),
      ticket_(other.ticket_),
      eviction_(std::move(other.eviction_)) {
    other.limits_ = nullptr;
    other.key_.reset();
    other.ticket_ = 0;
}

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
    if (this != &other) {
        release();
        limits_ = other.limits_;
        key_ = std::move(other.key_);
        ticket_ = other.ticket_;
        eviction_ = std::move(other.eviction_);
        other.limits_ = nullptr;
        other.key_.reset();
        other.ticket_ = 0;
    }
    return *this;
}

ConnectionSlot::~ConnectionSlot() { release(); }

void ConnectionSlot::release() {
    // Kept past dropCloser, which resets eviction_, so release can still see whether an eviction
    // already took this slot's counts.
    std::shared_ptr<Eviction> eviction = eviction_;
    dropCloser();
    if (!limits_) return;
    limits_->release(key_, ticket_, eviction.get());
    limits_ = nullptr;
    key_.reset();
    ticket_ = 0;
}

// Waits for a closer that runs now, so what it reaches stays until it is done.
void ConnectionSlot::dropCloser() {
    if (!eviction_) return;
    {
        std::lock_guard<std::mutex> guard(eviction_->mutex);
        eviction_->closer = nullptr;
    }
    eviction_.reset();
}

void ConnectionSlot::helloReceived() {
    // Ticket 0 means this slot already left the before-hello counts or never joined them; zeroing
    // it keeps release from leaving twice.
    if (!limits_ || ticket_ == 0) return;
    limits_->leaveBeforeHello(ticket_);
    ticket_ = 0;
    if (!eviction_) return;
    std::lock_guard<std::mutex> guard(eviction_->mutex);
    eviction_->closer = nullptr;
}

void ConnectionSlot::setCloser(std::function<void()> closer) {
    if (!eviction_) return;
    std::lock_guard<std::mutex> guard(eviction_->mutex);
    eviction_->closer = std::move(closer);
    // When the eviction came before the closer was set, the closer runs here at once, under the
    // eviction's mutex.
    if (eviction_->evicted && eviction_->closer) eviction_->closer();
}

// Of sources holding equally many, the one with the oldest connection.
std::optional<std::uint64_t> ConnectionLimits::evictionCandidateLocked(const std::string& key, bool ownSource) const {
    // For another source the target is the source with the most before-hello connections: with
    // counts 3, 3 and 1, the first waiting entry of either source with 3 is taken; none waiting
    // gives no candidate.
    std::size_t most = 0;
    if (!ownSource) {
        for (const auto& entry : perAddressCounts_) most = std::max(most, entry.second.beforeHello);
        if (most == 0) return std::nullopt;
    }
    for (const auto& [ticket, waiting] : waiting_) {
        if (!waiting.key) continue;
        if (ownSource ? *waiting.key == key : perAddressCounts_.at(*waiting.key).beforeHello == most) return ticket;
    }
    return std::nullopt;
}

std::optional<ConnectionSlot> ConnectionLimits::reserve(const sockaddr_storage& peer, ConnectionOrigin origin) {
    const std::string address = connectionSourceKey(peer);
    // Only accepted connections count per address; others count in all and before hello only.
    const bool perAddress = origin == ConnectionOrigin::Accepted;
    const char* refusal = nullptr;
    std::size_t limit = 0;
    std::shared_ptr<ConnectionSlot::Eviction> evicted;
    std::string evictedSource;
    std::optional<ConnectionSlot> slot;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        Counts& counts = perAddressCounts_[address];
        if (count_ >= total_) {
            refusal = "in all";
            limit = total_;
        } else if (perAddress && counts.all >= perAddress_) {
            refusal = "from one address";
            limit = perAddress_;
        } else {
            // Before refusing, one waiting connection is evicted, if any qualifies: from the
            // newcomer's own source when that source is full, otherwise from the fullest. Its
            // counts are taken now; its closer runs after the lock is released.
            const bool fullHere = perAddress && counts.beforeHello >= beforeHelloPerAddress_;
            if (fullHere || beforeHelloCount_ >= beforeHelloTotal_) {
                if (auto ticket = evictionCandidateLocked(address, fullHere)) {
                    auto it = waiting_.find(*ticket);
                    evicted = it->second.eviction;
                    evictedSource = it->second.key.value_or("");
                    leaveBeforeHelloLocked(*ticket);
                    uncountLocked(evictedSource, *evicted);
                }
            }
            // Checked again after the eviction: with 4 allowed before hello and 4 waiting,
            // evicting one leaves 3, so the newcomer is admitted and it is 4 again; with no
            // candidate the newcomer is refused.
            if (beforeHelloCount_ >= beforeHelloTotal_) {
                refusal = "before hello in all";
                limit = beforeHelloTotal_;
            } else if (perAddress && counts.beforeHello >= beforeHelloPerAddress_) {
                refusal = "before hello from one address";
                limit = beforeHelloPerAddress_;
            } else {
                ++count_;
                ++beforeHelloCount_;
                const std::uint64_t ticket = nextTicket_++;
                auto eviction = std::make_shared<ConnectionSlot::Eviction>();
                std::optional<std::string> key;
                if (perAddress) {
                    ++counts.all;
                    ++counts.beforeHello;
                    key = address;
                }
                // The waiting entry shares the Eviction with the slot, so a later eviction can
                // close it and mark it uncounted.
                waiting_.emplace(ticket, Waiting{key, eviction});
                slot = ConnectionSlot(this, std::move(key), ticket, std::move(eviction));
            }
        }
        // Drops the entries left with no connection counted, such as a refused address's or an
        // evicted source's last.
        pruneLocked(address);
        if (evicted) pruneLocked(evictedSource);
    }
    if (evicted) {
        {
            std::lock_guard<std::mutex> guard(evicted->mutex);
            evicted->evicted = true;
            if (evicted->closer) evicted->closer();
        }
        // The throttle gives the number to report, or zero while this warning waits; the same
        // holds for refusals below.
        if (unsigned closed = evictions_.occurred(LogSource::address(evictedSource))) {
            logWarning("Closed %u connection(s) from %s that had not said hello, to make room for new ones", closed,
                       evictedSource.c_str());
        }
    }
    if (slot) return slot;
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

// Takes only the total and per-address counts; the before-hello ones go through
// leaveBeforeHelloLocked. The mark tells release not to count this connection off again.
void ConnectionLimits::uncountLocked(const std::string& key, ConnectionSlot::Eviction& eviction) {
    eviction.uncounted = true;
    if (count_ > 0) --count_;
    auto it = perAddressCounts_.find(key);
    if (it == perAddressCounts_.end()) return;
    if (it->second.all > 0) --it->second.all;
}

void ConnectionLimits::release(const std::optional<std::string>& key, std::uint64_t ticket,
                               const ConnectionSlot::Eviction* eviction) {
    std::lock_guard<std::mutex> guard(mutex_);
    // A nonzero ticket is a connection that never said hello.
    if (ticket != 0) leaveBeforeHelloLocked(ticket);
    // An evicted slot's counts were taken when it was evicted.
    if (eviction && eviction->uncounted) return;
    if (count_ > 0) --count_;
    if (!key) return;
    auto it = perAddressCounts_.find(*key);
    if (it == perAddressCounts_.end()) return;
    if (it->second.all > 0) --it->second.all;
    pruneLocked(*key);
}

void ConnectionLimits::leaveBeforeHello(std::uint64_t ticket) {
    std::lock_guard<std::mutex> guard(mutex_);
    leaveBeforeHelloLocked(ticket);
}

// A ticket that a newcomer's eviction took out already counts nothing more.
void ConnectionLimits::leaveBeforeHelloLocked(std::uint64_t ticket) {
    // Each count stops at zero, and the per-address entry is not pruned here: release and reserve
    // do that.
    auto entry = waiting_.find(ticket);
    if (entry == waiting_.end()) return;
    if (beforeHelloCount_ > 0) --beforeHelloCount_;
    if (entry->second.key) {
        auto it = perAddressCounts_.find(*entry->second.key);
        if (it != perAddressCounts_.end() && it->second.beforeHello > 0) --it->second.beforeHello;
    }
    waiting_.erase(entry);
}

std::size_t ConnectionLimits::total() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return count_;
}

std::size_t ConnectionLimits::fromAddress(const std::string& sourceKey) const {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = perAddressCounts_.find(sourceKey);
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
    // With admission closed a connection is refused without being counted or logged.
    if (!connectionAdmissionOpen()) return std::nullopt;
    return connectionLimits().reserve(peer, origin);
}

}  // namespace tavlink
