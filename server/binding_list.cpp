/*
 * Keeps the server's bindings in one BlockingQueue; each binding ties a device address to a
 * connection under a binding id. Every lookup is a linear scan under the queue's lock. addBinding
 * gives each binding a generation from a process-wide counter and admits that generation with the
 * device's engine before listing it. removeBinding takes the binding off the list and then ends
 * its generation on the engine. boundSeconds measures on the monotonic clock how long a device has
 * been bound.
 */
#include "server/binding_list.h"

#include <atomic>
#include <ctime>

#include "usb/device_engine.h"

namespace tavlink {

BlockingQueue<Binding>& bindingList() {
    static BlockingQueue<Binding> list;
    return list;
}

namespace {

template <typename Predicate>
std::optional<Binding> findFirst(Predicate&& predicate) {
    // Returns a copy of the first matching binding, made while the lock is held, so the caller can
    // use it after the lock is released.
    return bindingList().withLock([&](auto& items) -> std::optional<Binding> {
        for (const Binding& binding : items) {
            if (predicate(binding)) return binding;
        }
        return std::nullopt;
    });
}

}  // namespace

std::optional<Binding> findBindingOfDevice(std::uint32_t address) {
    return findFirst([address](const Binding& b) { return b.deviceAddress == address; });
}

std::optional<Binding> findBinding(std::uint16_t bindingId) {
    return findFirst([bindingId](const Binding& b) { return b.id == bindingId; });
}

// Ids are gathered in list order, in one pass under the lock.
std::vector<std::uint16_t> bindingIdsOfConnection(std::uint16_t connectionId) {
    return bindingList().withLock([connectionId](auto& items) {
        std::vector<std::uint16_t> ids;
        for (const Binding& binding : items) {
            if (binding.connectionId == connectionId) ids.push_back(binding.id);
        }
        return ids;
    });
}

// Builds the id list only to count it.
unsigned bindingCountOf(std::uint16_t connectionId) {
    return static_cast<unsigned>(bindingIdsOfConnection(connectionId).size());
}

bool bindingIdInUse(std::uint16_t bindingId) { return findBinding(bindingId).has_value(); }

bool isDeviceBound(std::uint32_t address) { return findBindingOfDevice(address).has_value(); }

std::size_t bindingCount() { return bindingList().size(); }

void addBinding(Binding binding) {
    static std::atomic<std::uint64_t> generations{0};
    // The counter starts at 0 and one is added, so the first generation is 1. Each binding gets a
    // distinct generation even when ids are reused.
    binding.generation = generations.fetch_add(1, std::memory_order_relaxed) + 1;
    // Admitted before it is listed: a request that finds the binding is carried out.
    if (EnginePin engine = pinEngine(binding.deviceAddress)) engine->admitBinding(binding.generation);
    bindingList().push(std::move(binding));
}

void endDeviceSession(const Binding& binding) {
    if (EnginePin engine = pinEngine(binding.deviceAddress)) engine->endBinding(binding.generation);
}

void removeBinding(std::uint16_t bindingId) {
    std::optional<Binding> removed = bindingList().withLock([bindingId](auto& items) -> std::optional<Binding> {
        for (auto it = items.begin(); it != items.end(); ++it) {
            if (it->id == bindingId) {
                Binding binding = std::move(*it);
                // Erased while the lock is held; the engine is told afterwards, outside the lock.
                items.erase(it);
                return binding;
            }
        }
        return std::nullopt;
    });
    // endDeviceSession runs only for a binding that was actually found, after the queue lock is
    // released.
    if (removed) endDeviceSession(*removed);
}

std::int64_t monotonicSecondsNow() {
    timespec now{};
    // A clock failure returns the same value that marks an unknown boundSince, which boundSeconds
    // checks for.
    if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) return kBoundSinceUnknown;
    return static_cast<std::int64_t>(now.tv_sec);
}

std::optional<std::int64_t> boundSeconds(std::uint32_t address) {
    std::optional<Binding> binding = findBindingOfDevice(address);
    if (!binding || binding->boundSince == kBoundSinceUnknown) return std::nullopt;
    std::int64_t now = monotonicSecondsNow();
    if (now == kBoundSinceUnknown) return std::nullopt;
    // For example, boundSince 100 and a current reading of 160 give 60 seconds.
    return now - binding->boundSince;
}

}  // namespace tavlink
