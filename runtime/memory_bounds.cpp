/*
 * Derives the daemon's memory budgets from one memory size. The room to share out is half of that
 * size less the process margin. When the room holds every ceiling, the ceilings are taken as they
 * are. Otherwise the large-body budget gets its proportional share, never below its floor, and the
 * remainder is split in the same proportions between receive, reply and per-connection margins.
 * memoryBounds caches the result for the host.
 */
#include "runtime/memory_bounds.h"

#include <algorithm>

#include "runtime/limits.h"
#include "runtime/physical_memory.h"

namespace tavlink {
namespace {

constexpr std::uint64_t kMiB = 1ull << 20;

// The large host's receive, reply and connection memory, scaled together.
constexpr std::uint64_t kSharedFigures =
    kReceiveMemoryCeiling + kReplyMemoryCeiling + kMaxConnections * kConnectionMemoryMargin;

// Multiplies before dividing to keep precision, then rounds down to whole MiB. A figure of 100
// MiB, a room of 150 MiB and a whole of 400 MiB give 37.5 MiB, kept as 37 MiB.
std::uint64_t scaled(std::uint64_t figure, std::uint64_t room, std::uint64_t whole) {
    return figure * room / whole / kMiB * kMiB;
}

}  // namespace

std::size_t frameBodyKeptOf(std::uint64_t frameBodyBudget) {
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(kKeptFrameBodyCeiling, frameBodyBudget / kKeptFrameBodyShare));
}

std::uint64_t MemoryBounds::total() const {
    return std::uint64_t{receiveBudget} + replyBudget + frameBodyBudget +
           std::uint64_t{connectionCap} * connectionMargin + kProcessMemoryMargin;
}

MemoryBounds memoryBoundsFor(std::uint64_t memory) {
    MemoryBounds b;
    b.memory = std::max(memory, kSmallestSizedMemory);
    const std::uint64_t room = b.memory / 2 - kProcessMemoryMargin;
    const std::uint64_t whole = kFrameBodyCeiling + kSharedFigures;
    b.connectionMargin = kConnectionMemoryMargin;
    if (room >= whole) {
        b.receiveBudget = kReceiveMemoryCeiling;
        b.replyBudget = kReplyMemoryCeiling;
        b.frameBodyBudget = kFrameBodyCeiling;
        b.connectionCap = kMaxConnections;
    } else {
        // Under 2,272 MiB, so every figure fits a 32-bit size.
        const std::uint64_t frameBody = std::max(scaled(kFrameBodyCeiling, room, whole), kLeastFrameBodyBudget);
        const std::uint64_t rest = room - frameBody;
        const std::uint64_t receive = scaled(kReceiveMemoryCeiling, rest, kSharedFigures);
        const std::uint64_t reply = scaled(kReplyMemoryCeiling, rest, kSharedFigures);
        b.frameBodyBudget = static_cast<std::size_t>(frameBody);
        b.receiveBudget = static_cast<std::size_t>(receive);
        b.replyBudget = static_cast<std::size_t>(reply);
        // Connections get whatever of rest that receive and reply leave, one margin each.
        b.connectionCap = static_cast<std::size_t>((rest - receive - reply) / kConnectionMemoryMargin);
    }
    // A single connection can never be allowed more than the whole budget.
    b.receivePerConnection = std::min(kReceiveBacklogLimit, b.receiveBudget);
    b.replyPerConnection = std::min(kSendBacklogLimit, b.replyBudget);
    b.frameBodyKept = frameBodyKeptOf(b.frameBodyBudget);
    return b;
}

const MemoryBounds& memoryBounds() {
    static const MemoryBounds bounds = memoryBoundsFor(hostMemory().bytes);
    return bounds;
}

}  // namespace tavlink
