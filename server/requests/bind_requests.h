#pragma once
// Use-device (25) and stop-using (35) requests of every client, carried out one
// at a time in arrival order by one thread that waits for each DeviceManager
// job; and the device passwords (66) a later bind hands to ClientAuthorization.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "net/wire/handler_table.h"
#include "net/connection/work_in_flight.h"

namespace tavlink {

struct BindQueueEntry {
    std::uint16_t connectionId = 0;
    std::uint32_t deviceAddress = 0;
    bool use = false;  // false: stop using
    std::uint64_t connectionSerial = 0;  // carried out only for that connection
    // Until carried out the request is work under way: its connection waits for
    // the answer and is never the one closed to make room.
    std::shared_ptr<WorkInFlight> work;
};

void handleUseDevice(std::uint16_t connectionId, const ProtocolMessage& message);
void handleStopUsingDevice(std::uint16_t connectionId, const ProtocolMessage& message);
void handleSetDevicePassword(std::uint16_t connectionId, const ProtocolMessage& message);

// Start-up, before any service starts: the bind request queue's only consumer.
// 0 or the thread error.
int startBindUnbindProcessing();
// Shutdown, before the DeviceManager stops: ends the thread once the job under
// way is done; the entries still queued are dropped.
void stopBindUnbindProcessing();

void registerBindRequestHandlers(HandlerTable& table);

inline constexpr std::size_t kDevicePasswordMax = 127;

}  // namespace tavlink
