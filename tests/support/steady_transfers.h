#pragma once
// The transfers a client repeats one at a time, as one that waits for each
// reply does: a control GET_DESCRIPTOR (device, 18 bytes), a 512-byte bulk IN
// and a 512-byte bulk OUT, for the test and the benchmark of what each costs
// the request path.
#include <chrono>
#include <cstdint>
#include <vector>

#include "tests/support/protocol_client.h"

namespace tavlink::test {

struct SteadyTransfer {
    const char* name;
    ClientMessage request;
    std::uint8_t replyType;
    std::size_t replyPayload;
};

std::vector<SteadyTransfer> steadyTransfers(std::uint32_t deviceAddress);

// A bulk IN (from endpoint 0x81) or OUT (to 0x02) transfer of `size` bytes.
SteadyTransfer bulkTransfer(const char* name, std::uint32_t deviceAddress, bool in, std::uint32_t size);

// Sends the request `count` times, each after the reply to the one before;
// false at the first reply that is missing or not the expected one. Each
// round trip's microseconds go to `samples` when given.
bool roundTrips(ProtocolClient& client, const SteadyTransfer& transfer, std::uint32_t count,
                std::vector<double>* samples = nullptr);

// Sends the request `count` times with `depth` of them in flight, as a client
// streaming bulk data does: the next goes out as each reply comes in. False at
// the first reply that is missing, out of order or not the expected one.
bool inFlight(ProtocolClient& client, const SteadyTransfer& transfer, std::uint32_t count, std::uint32_t depth);

}  // namespace tavlink::test
