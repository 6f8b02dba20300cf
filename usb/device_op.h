#pragma once
// A request to one device's op thread, and how a builder queues it.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/recycled_records.h"

namespace tavlink {

// Owned by whoever holds the op until its callback runs; the callback gets it
// once and owns it from then on (it typically keeps the op's buffers alive).
using UserData = std::shared_ptr<void>;

using SimpleCallback = std::function<void(std::int32_t result, UserData userData)>;
using StreamsCallback = std::function<void(UserData userData, std::int32_t result, std::uint16_t connectionId)>;
using TransferCallback =
    std::function<void(UserData userData, std::int32_t status, std::uint32_t actualLength, std::int16_t errorCount,
                        std::int32_t startFrame, std::uint16_t connectionId)>;

enum DeviceOpKind : std::uint32_t {
    kOpClearHalt = 0,
    kOpAbortEndpoint = 1,
    kOpResetEndpoint = 2,
    kOpResetDevice = 3,
    kOpResetAndRestore = 4,
    kOpBulkTransfer = 5,
    kOpAllocStreams = 6,
    kOpFreeStreams = 7,
    kOpAbortResetClear = 8,
    kOpIsoTransfer = 9,
    kOpControlTransfer = 10,
};

inline constexpr std::uint32_t kShortNotOkFlag = 1u << 1;  // bulkFlags / controlFlags
inline constexpr std::size_t kIsoPacketDescriptorSize = 12;  // u32 length, u32 actual length, u32 status
// What usbfs accepts in one streams request.
inline constexpr std::size_t kMaxStreamEndpoints = 30;

struct DeviceOp : RecycledRecord<DeviceOp> {
    std::uint32_t deviceAddress = 0;
    // The binding the request was admitted under; 0 for the server's own ops.
    // Once that binding has ended the op is answered -19 and never carried out.
    std::uint64_t admittedBinding = 0;
    std::uint32_t endpoint = 0;  // bit 7 set for IN; for control the endpoint written into the URBs
    SimpleCallback simpleCallback;
    UserData userData;
    std::uint8_t configurationValue = 0;    // kind 4: 0 restores nothing
    std::vector<std::uint8_t> altSettings;  // kind 4: alternate setting of interface 0, 1, ...
    std::uint32_t kind = 0;
    std::uint8_t* queuedFlag = nullptr;  // set to 1 when the device takes the op (queued or submitted at once)
    std::uint32_t numStreams = 0;
    std::vector<std::uint8_t> endpointList;  // kinds 6, 7
    StreamsCallback streamsCallback;
    std::uint32_t bulkFlags = 0;
    std::uint8_t urbType = 0;  // 1 interrupt, 3 bulk
    std::uint32_t bulkLength = 0;
    std::uint8_t* bulkOutBuffer = nullptr;
    std::uint8_t* bulkInBuffer = nullptr;  // at least bulkLength bytes
    std::uint32_t streamId = 0;
    std::uint16_t connectionId = 0;
    TransferCallback bulkCallback;
    std::uint16_t isoPacketCount = 0;
    std::uint8_t* isoOutBuffer = nullptr;
    std::uint8_t* isoInBuffer = nullptr;
    std::uint8_t* isoResults = nullptr;        // 12 bytes a packet
    const std::uint8_t* isoPackets = nullptr;  // 12 bytes a packet
    TransferCallback isoCallback;
    std::uint32_t controlFlags = 0;
    std::uint8_t setup[8] = {};
    std::uint8_t* controlOutBuffer = nullptr;
    std::uint8_t* controlInBuffer = nullptr;  // wLength bytes
    TransferCallback controlCallback;
};

// Hands the op to its device (setting the builder's flag): a transfer to an
// idle device is submitted on the calling thread, anything else is pushed on
// the device's op queue. When the device has no op queue, answers it with -19
// on a detached thread. Never calls the op's callback on the calling thread.
void queueDeviceOp(std::unique_ptr<DeviceOp> op);

// Answers an op whose device is gone with -19 through its own callback form.
void failDeviceOpNoDevice(std::unique_ptr<DeviceOp> op);

// Waiting point for a synchronous op; the builder keeps it.
struct SyncOpWait {
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;
    std::int32_t result = 0;
};
void completeSyncDeviceOp(std::int32_t result, SyncOpWait& wait);
// Queues the op with completeSyncDeviceOp as its simple callback and waits for it.
std::int32_t runDeviceOpSync(std::unique_ptr<DeviceOp> op);

}  // namespace tavlink
