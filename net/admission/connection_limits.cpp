/*
 * Keeps every admission count under one mutex. reserve runs attemptLocked, which admits a
 * newcomer, refuses it, or first picks a slot to close for room: displacementCandidateLocked when
 * every slot is taken, evictionCandidateLocked when the pool before hello is full. Each admitted
 * slot shares a State with the limits, and ConnectionSlot's hello, cannot-be-hello and release
 * calls come back here to adjust the counts and wake each registered RoomSignal. Listeners ask
 * roomForNewcomer through waitForConnectionRoom before each accept. A holder is reached under its
 * state's own mutex, which is taken after the limits' lock.
 */
#include "net/admission/connection_limits.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "net/admission/connection_admission.h"
#include "net/memory/memory_ledger.h"
#include "runtime/logger.h"
#include "runtime/text_helpers.h"

namespace tavlink {

namespace {

// Reports neither bytes waiting nor busy, so a slot held only by a closer can be displaced or
// evicted.
class CloserOnly final : public SlotHolder {
public:
    explicit CloserOnly(std::function<void()> closer) : closer_(std::move(closer)) {}
    void close() override {
        if (closer_) closer_();
    }

private:
    std::function<void()> closer_;
};

}  // namespace

ConnectionSlot::ConnectionSlot(ConnectionSlot&& other) noexcept
    : limits_(other.limits_), state_(std::move(other.state_)) {
    // Leaves other empty, so its destructor gives nothing back.
    other.limits_ = nullptr;
}

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
    if (this != &other) {
        release();
        limits_ = other.limits_;
        state_ = std::move(other.state_);
        other.limits_ = nullptr;
    }
    return *this;
}

ConnectionSlot::~ConnectionSlot() { release(); }

// The limits call the holder only under their lock, which the release takes:
// once given back, nothing reaches the holder any more.
void ConnectionSlot::release() {
    // An empty or moved-from slot has nothing to give back. Nulling limits_ below turns a second
    // release into a no-op.
    if (!limits_) return;
    limits_->release(state_);
    limits_ = nullptr;
    state_.reset();
}

void ConnectionSlot::helloReceived() {
    if (limits_) limits_->helloReceived(state_);
}

// Takes only the state's mutex, so it waits out any close or query the limits are making on the
// old holder. The CloserOnly is dropped unless it is the holder being set. closeDue is never
// cleared, so every later holder of a chosen slot is closed at once.
void ConnectionSlot::setHolder(SlotHolder* holder) {
    if (!state_) return;
    std::lock_guard<std::mutex> guard(state_->mutex);
    state_->holder = holder;
    if (holder != state_->ownHolder.get()) state_->ownHolder.reset();
    if (holder && state_->closeDue) holder->close();
}

void ConnectionSlot::setCloser(std::function<void()> closer) {
    if (!state_) return;
    if (!closer) {
        setHolder(nullptr);
        return;
    }
    // Built before the lock is taken. Assigning ownHolder destroys any earlier CloserOnly under
    // the lock, so no call into that one can still be under way.
    auto own = std::make_unique<CloserOnly>(std::move(closer));
    std::lock_guard<std::mutex> guard(state_->mutex);
    state_->holder = own.get();
    state_->ownHolder = std::move(own);
    if (state_->closeDue) state_->holder->close();
}

bool ConnectionSlot::closing() const { return limits_ && limits_->isClosing(state_); }

namespace {

// Runs under the state's mutex, so the holder cannot be swapped mid-call. With no holder, nothing
// counts as waiting.
bool hasBytesWaiting(ConnectionSlot::State& state) {
    std::lock_guard<std::mutex> guard(state.mutex);
    return state.holder && state.holder->bytesWaiting();
}

// Without a holder nobody could end the link yet: not one to displace. After
// hello, requests arriving are no reason to stay; before, a hello on its way is.
bool displaceable(ConnectionSlot::State& state) {
    std::lock_guard<std::mutex> guard(state.mutex);
    return state.holder && !state.holder->busy() && !(state.beforeHello && state.holder->bytesWaiting());
}

}  // namespace

void ConnectionSlot::cannotBeHello() {
    if (limits_) limits_->cannotBeHello(state_);
}

// Makes two passes over waiting_, oldest ticket first. Example: A holds 3 in the pool and B holds
// 2, and the pool in all is full. For a newcomer from C, most is 3, so only A's slots are looked
// at, and its oldest slot past helloOnItsWay_ with no bytes waiting is chosen.
ConnectionLimits::StatePtr ConnectionLimits::evictionCandidateLocked(const std::string& address, bool ownSource,
                                                                     TimePoint now, TimePoint& retryAt) const {
    // One whose first frame cannot be a hello goes before any other.
    for (const auto& [ticket, state] : waiting_) {
        // With ownSource, only the newcomer's own source may lose a slot. Its marked slots go
        // first, whatever their age or bytes waiting.
        if (state->key && state->cannotBeHello && (!ownSource || *state->key == address)) return state;
    }
    std::size_t most = 0;
    if (!ownSource) {
        for (const auto& entry : sources_) most = std::max(most, entry.second.beforeHello);
        if (most == 0) return nullptr;
    }
    // Oldest first; of sources holding equally many, whichever has the oldest silent one.
    for (const auto& [ticket, state] : waiting_) {
        if (!state->key) continue;
        if (ownSource ? *state->key != address : sources_.at(*state->key).beforeHello != most) continue;
        // A client that says hello at once may still have it on its way.
        if (now - state->admitted < helloOnItsWay_) {
            // Keeps the earliest time a passed-over slot comes of age; roomForNewcomer hands it
            // back as when to look again.
            retryAt = std::min(retryAt, state->admitted + helloOnItsWay_);
            continue;
        }
        if (hasBytesWaiting(*state)) continue;
        return state;
    }
    return nullptr;
}

// Only a swap that narrows the gap: the victim's source holds at least two
// more than the newcomer's. Of those, the one holding the most that has a
// connection to spare gives its newest; of equals, the newest.
ConnectionLimits::StatePtr ConnectionLimits::displacementCandidateLocked(std::size_t mine) const {
    // With mine equal to 1, only sources with 3 or more live slots qualify, so after the swap they
    // still hold at least as many as the newcomer's 2.
    std::vector<const Source*> larger;
    for (const auto& entry : sources_) {
        if (entry.second.live() >= mine + 2) larger.push_back(&entry.second);
    }
    std::sort(larger.begin(), larger.end(),
              [](const Source* a, const Source* b) { return a->live() > b->live(); });
    StatePtr best;
    std::size_t bestLevel = 0;
    for (const Source* source : larger) {
        // Only the highest level that offers a displaceable slot is used. A lower level is tried
        // only when every source above it had none.
        if (best && source->live() < bestLevel) break;
        // held is keyed by ticket, so walking it backward looks at the newest slot first. Among
        // sources at the same level, the newest ticket wins.
        for (auto it = source->held.rbegin(); it != source->held.rend(); ++it) {
            if (!displaceable(*it->second)) continue;
            if (!best || it->first > best->ticket) {
                best = it->second;
                bestLevel = source->live();
            }
            break;
        }
    }
    return best;
}

void ConnectionLimits::leavePoolLocked(ConnectionSlot::State& state) {
    // Only a slot still in the pool is counted there: before hello, not closing and not outgoing.
    // Callers must run this before setting closing or clearing beforeHello; otherwise the pool
    // counts never come down.
    if (!state.beforeHello || state.closing || state.outgoing) return;
    waiting_.erase(state.ticket);
    if (beforeHelloCount_ > 0) --beforeHelloCount_;
    if (!state.key) return;
    auto it = sources_.find(*state.key);
    if (it != sources_.end() && it->second.beforeHello > 0) --it->second.beforeHello;
}

void ConnectionLimits::closeForRoomLocked(const StatePtr& state, std::vector<Closed>& closed) {
    const bool afterHello = !state->beforeHello;
    leavePoolLocked(*state);
    state->closing = true;
    // Until it is released, the slot still counts in count_ and source.all, but no longer in
    // live(), which is what the cap compares against.
    ++closingCount_;
    if (state->key) {
        Source& source = sources_.at(*state->key);
        ++source.closing;
        source.held.erase(state->ticket);
    }
    {
        std::lock_guard<std::mutex> guard(state->mutex);
        if (state->holder) {
            state->holder->close();
        } else {
            // No holder yet: setHolder or setCloser closes the one that arrives.
            state->closeDue = true;
        }
    }
    closed.push_back({state->key.value_or(""), afterHello});
}

// A slot closed for room is not waited for: it counts beside the cap until it
// is gone, within the bound on those closing.
ConnectionLimits::Attempt ConnectionLimits::attemptLocked(const std::string& address, bool perAddress,
                                                          std::vector<Closed>& closed,
                                                          std::optional<ConnectionSlot>& slot, TimePoint now) {
    // Slots the server makes count only against outgoingTotal_. They have no source, are never in
    // waiting_ or held, and are never closed for room.
    if (!perAddress) {
        if (outgoingCount_ >= outgoingTotal_) return {Outcome::Refuse, "made by the server", outgoingTotal_};
        auto state = std::make_shared<ConnectionSlot::State>();
        state->ticket = nextTicket_++;
        state->admitted = now;
        state->outgoing = true;
        ++outgoingCount_;
        slot = ConnectionSlot(this, std::move(state));
        return {Outcome::Admit, nullptr, 0};
    }
    Source& source = sources_[address];
    // all includes slots still closing, so a source whose slots are being closed cannot reconnect
    // past perAddress_.
    if (source.all >= perAddress_) return {Outcome::Refuse, "from one address", perAddress_};
    if (liveLocked() >= total_) {
        if (closingCount_ >= closingTotal_) return {Outcome::Refuse, "in all", total_};
        StatePtr victim = displacementCandidateLocked(source.live());
        if (!victim) return {Outcome::Refuse, "in all", total_};
        closeForRoomLocked(victim, closed);
    }
    // The pool is checked even after a displacement, because the displaced slot may have said
    // hello already and left the pool count unchanged.
    const bool fullHere = source.beforeHello >= beforeHelloPerAddress_;
    const bool fullAll = beforeHelloCount_ >= beforeHelloTotal_;
    if (fullHere || fullAll) {
        const Attempt full = fullAll ? Attempt{Outcome::Refuse, "before hello in all", beforeHelloTotal_}
                                     : Attempt{Outcome::Refuse, "before hello from one address", beforeHelloPerAddress_};
        if (closingCount_ >= closingTotal_) return full;
        TimePoint retryAt = TimePoint::max();
        // fullHere is passed as ownSource: a source at its own bound loses one of its own slots;
        // otherwise a slot goes from the source holding the most in the pool.
        StatePtr victim = evictionCandidateLocked(address, fullHere, now, retryAt);
        if (victim) {
            // One out for one in: a source past its bound with hellos on their way stays there.
            closeForRoomLocked(victim, closed);
            if (beforeHelloCount_ >= beforeHelloTotal_) return full;
        } else if (fullAll) {
            return full;
        }
        // Else the source's own are all hellos on their way in: a burst of
        // them is held only by the bound per source, never refused.
    }
    // The ticket orders the new slot in waiting_ and held. The shared state is what the slot and
    // the limits both see.
    auto state = std::make_shared<ConnectionSlot::State>();
    state->ticket = nextTicket_++;
    state->admitted = now;
    ++count_;
    ++beforeHelloCount_;
    waiting_.emplace(state->ticket, state);
    state->key = address;
    ++source.all;
    ++source.beforeHello;
    source.held.emplace(state->ticket, state);
    slot = ConnectionSlot(this, std::move(state));
    return {Outcome::Admit, nullptr, 0};
}

std::optional<ConnectionSlot> ConnectionLimits::reserve(const sockaddr_storage& peer, ConnectionOrigin origin) {
    const std::string address = connectionSourceKey(peer);
    const bool perAddress = origin == ConnectionOrigin::Accepted;
    std::vector<Closed> closed;
    std::optional<ConnectionSlot> slot;
    Attempt attempt;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        attempt = attemptLocked(address, perAddress, closed, slot, std::chrono::steady_clock::now());
        // sources_[address] creates an entry even on a refusal; pruning drops it again when it
        // counts nothing.
        if (perAddress) pruneLocked(address);
    }
    // Logging happens after the lock is released.
    logClosed(closed);
    if (slot) return slot;
    // A nonzero count is how many refusals from this address to report now; zero means report none
    // yet.
    if (unsigned refused = refusals_.occurred(LogSource::address(address))) {
        logWarning("Refused %u connection(s) from %s: at most %zu connections %s", refused, address.c_str(),
                   attempt.limit, attempt.refusal);
    }
    return std::nullopt;
}

// Asks on behalf of a newcomer holding nothing: mine is 0, so any source with two or more live
// slots may give one up. Per-source bounds are not looked at.
bool ConnectionLimits::roomForNewcomer(TimePoint* recheckAt) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const TimePoint now = std::chrono::steady_clock::now();
    *recheckAt = TimePoint::max();
    if (liveLocked() >= total_) {
        if (closingCount_ < closingTotal_ && displacementCandidateLocked(0)) return true;
        // A connection may become idle without giving anything back.
        if (closingCount_ == 0) *recheckAt = now + kFullListenerRecheck;
        return false;
    }
    if (beforeHelloCount_ < beforeHelloTotal_) return true;
    if (closingCount_ >= closingTotal_) return false;
    // An empty address with ownSource false means the pool in all is full: the source holding the
    // most may lose its oldest silent slot.
    return evictionCandidateLocked({}, false, now, *recheckAt) != nullptr;
}

ConnectionLimits::RoomSignal::RoomSignal(ConnectionLimits& limits) : limits_(limits) {
    // Without a valid wake event nothing is registered, and fd() returns -1.
    if (!wake_.valid()) return;
    std::lock_guard<std::mutex> lock(limits_.mutex_);
    limits_.roomSignals_.push_back(&wake_);
}

ConnectionLimits::RoomSignal::~RoomSignal() {
    std::lock_guard<std::mutex> lock(limits_.mutex_);
    auto& signals = limits_.roomSignals_;
    // Removed under the same lock that signalRoomLocked reads the list under, so no signal reaches
    // a destroyed event.
    signals.erase(std::remove(signals.begin(), signals.end(), &wake_), signals.end());
}

void ConnectionLimits::signalRoomLocked() {
    for (const WakeEvent* wake : roomSignals_) wake->signal();
}

bool waitForConnectionRoom(ConnectionLimits::RoomSignal& signal, int stopFd) {
    while (true) {
        // Drains before asking, so a change that lands after the check still leaves the signal
        // readable and poll wakes.
        signal.drain();
        std::chrono::steady_clock::time_point recheckAt;
        if (connectionLimits().roomForNewcomer(&recheckAt)) return true;
        if (signal.fd() < 0) return true;  // no signal to sleep on: the accept path refuses at once
        int timeout = -1;
        if (recheckAt != std::chrono::steady_clock::time_point::max()) {
            // Rounded up, then clamped: 1.2 ms left waits 2 ms, a time already past waits 0, and
            // anything beyond a minute waits 60000 ms before asking again.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(recheckAt - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60000));
        }
        pollfd entries[2] = {{signal.fd(), POLLIN, 0}, {stopFd, POLLIN, 0}};
        const int ready = ::poll(entries, 2, timeout);
        // A timeout, a room signal or a poll failure all loop back to drain and ask again; only
        // stopFd ends the wait.
        if (ready > 0 && (entries[1].revents & POLLIN)) return false;
    }
}

void ConnectionLimits::logClosed(const std::vector<Closed>& closed) {
    for (const Closed& one : closed) {
        const LogSource from = LogSource::address(one.source);
        // Closings before hello and after hello go to separately throttled logs, each kept per
        // source.
        if (!one.afterHello) {
            if (unsigned count = evictions_.occurred(from)) {
                logWarning("Closed %u connection(s) from %s that had not said hello, to make room for new ones", count,
                           one.source.c_str());
            }
        } else if (unsigned count = displacements_.occurred(from)) {
            logWarning("Closed %u connection(s) from %s, which holds at least two more than the newcomer's source, to "
                       "make room for it",
                       count, one.source.c_str());
        }
    }
}

void ConnectionLimits::pruneLocked(const std::string& key) {
    auto it = sources_.find(key);
    if (it != sources_.end() && it->second.all == 0) sources_.erase(it);
}

void ConnectionLimits::release(const StatePtr& state) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (state->outgoing) {
        if (outgoingCount_ > 0) --outgoingCount_;
        return;
    }
    leavePoolLocked(*state);
    if (count_ > 0) --count_;
    // A closing slot already left held and the pool when it was chosen; here it leaves only the
    // closing counts.
    if (state->closing && closingCount_ > 0) --closingCount_;
    if (state->key) {
        auto it = sources_.find(*state->key);
        if (it != sources_.end()) {
            Source& source = it->second;
            if (source.all > 0) --source.all;
            if (state->closing) {
                if (source.closing > 0) --source.closing;
            } else {
                source.held.erase(state->ticket);
            }
            pruneLocked(*state->key);
        }
    }
    // Any slot given back may make room, so every waiting listener is woken.
    signalRoomLocked();
}

void ConnectionLimits::helloReceived(const StatePtr& state) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Chosen to make room already: its link is closed however far it got.
    if (state->closing || !state->beforeHello) return;
    // Must leave the pool before beforeHello is cleared, because leavePoolLocked checks that flag.
    leavePoolLocked(*state);
    state->beforeHello = false;
    signalRoomLocked();
}

void ConnectionLimits::cannotBeHello(const StatePtr& state) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Marked once. The mark makes the slot the first eviction candidate whatever its age, so a
    // listener waiting on a full pool is woken.
    if (state->closing || !state->beforeHello || state->cannotBeHello) return;
    state->cannotBeHello = true;
    signalRoomLocked();
}

bool ConnectionLimits::isClosing(const StatePtr& state) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return state->closing;
}

std::size_t ConnectionLimits::total() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return count_;
}

std::size_t ConnectionLimits::outgoing() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return outgoingCount_;
}

std::size_t ConnectionLimits::fromAddress(const std::string& sourceKey) const {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = sources_.find(sourceKey);
    return it == sources_.end() ? 0 : it->second.all;
}

std::size_t ConnectionLimits::beforeHello() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return beforeHelloCount_;
}

std::size_t ConnectionLimits::closing() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return closingCount_;
}

ConnectionLimits& connectionLimits() {
    // The cap scales with the host's memory, and the pool before hello keeps
    // its share of it.
    static const std::size_t cap = connectionCap();
    // The pool in all is cap times kMaxBeforeHello over kMaxConnections, multiplied before
    // dividing. A cap of half kMaxConnections halves the pool, which never falls below
    // kMaxBeforeHelloPerAddress.
    static ConnectionLimits limits(kMaxConnectionsPerAddress, cap, kMaxBeforeHelloPerAddress,
                                   std::max(kMaxBeforeHelloPerAddress, cap * kMaxBeforeHello / kMaxConnections));
    return limits;
}

std::optional<ConnectionSlot> reserveConnectionSlot(const sockaddr_storage& peer, ConnectionOrigin origin) {
    // Once closeConnectionAdmission has run, the newcomer is refused without touching any count.
    if (!connectionAdmissionOpen()) return std::nullopt;
    return connectionLimits().reserve(peer, origin);
}

}  // namespace tavlink
