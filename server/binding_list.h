#pragma once
// The DeviceManager's binding list: which connection holds which device. It
// changes only on the DeviceManager thread (and on main while the manager
// stops); every other reader locks it, copies what it wants and unlocks.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/blocking_queue.h"

namespace tavlink {

// The one "bind time not recorded" value, for every reader.
inline constexpr std::int64_t kBoundSinceUnknown = -1;

struct Binding {
    std::uint16_t id = 0;
    std::uint16_t connectionId = 0;
    std::uint32_t deviceAddress = 0;
    std::int64_t boundSince = kBoundSinceUnknown;  // CLOCK_MONOTONIC seconds
    std::string clientId;                          // at most 63 characters
    // Never reused, unlike the id: what the device's ops are admitted under.
    std::uint64_t generation = 0;
};

BlockingQueue<Binding>& bindingList();

std::optional<Binding> findBindingOfDevice(std::uint32_t address);
std::optional<Binding> findBinding(std::uint16_t bindingId);
// In list order.
std::vector<std::uint16_t> bindingIdsOfConnection(std::uint16_t connectionId);
unsigned bindingCountOf(std::uint16_t connectionId);
bool bindingIdInUse(std::uint16_t bindingId);
bool isDeviceBound(std::uint32_t address);
std::size_t bindingCount();

// Gives the binding its generation and has the device carry out its ops.
void addBinding(Binding binding);
// Removes the one binding with that id; its device stops carrying out its ops.
void removeBinding(std::uint16_t bindingId);
// Ends the binding's session on its device at once: its queued ops are
// answered -19, its transfers in flight discarded, later ones refused.
void endDeviceSession(const Binding& binding);

// Monotonic seconds now, or kBoundSinceUnknown when the clock cannot be read.
std::int64_t monotonicSecondsNow();
// Seconds the device has been bound; none when it is not bound or its bind
// time was not recorded.
std::optional<std::int64_t> boundSeconds(std::uint32_t address);

}  // namespace tavlink
