#include "server/binding_list.h"

#include <ctime>

namespace tavlink {

BlockingQueue<Binding>& bindingList() {
    static BlockingQueue<Binding> list;
    return list;
}

namespace {

template <typename Predicate>
std::optional<Binding> findFirst(Predicate&& predicate) {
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

std::vector<std::uint16_t> bindingIdsOfConnection(std::uint16_t connectionId) {
    return bindingList().withLock([connectionId](auto& items) {
        std::vector<std::uint16_t> ids;
        for (const Binding& binding : items) {
            if (binding.connectionId == connectionId) ids.push_back(binding.id);
        }
        return ids;
    });
}

unsigned bindingCountOf(std::uint16_t connectionId) {
    return static_cast<unsigned>(bindingIdsOfConnection(connectionId).size());
}

bool bindingIdInUse(std::uint16_t bindingId) { return findBinding(bindingId).has_value(); }

bool isDeviceBound(std::uint32_t address) { return findBindingOfDevice(address).has_value(); }

std::size_t bindingCount() { return bindingList().size(); }

void addBinding(Binding binding) { bindingList().push(std::move(binding)); }

void removeBinding(std::uint16_t bindingId) {
    bindingList().withLock([bindingId](auto& items) {
        for (auto it = items.begin(); it != items.end(); ++it) {
            if (it->id == bindingId) {
                items.erase(it);
                return;
            }
        }
    });
}

std::int64_t monotonicSecondsNow() {
    timespec now{};
    if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) return kBoundSinceUnknown;
    return static_cast<std::int64_t>(now.tv_sec);
}

std::optional<std::int64_t> boundSeconds(std::uint32_t address) {
    std::optional<Binding> binding = findBindingOfDevice(address);
    if (!binding || binding->boundSince == kBoundSinceUnknown) return std::nullopt;
    std::int64_t now = monotonicSecondsNow();
    if (now == kBoundSinceUnknown) return std::nullopt;
    return now - binding->boundSince;
}

}  // namespace tavlink
