#pragma once
// How one transfer is cut into usbfs URBs. Pure functions: the op thread
// submits what they plan.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tavlink {

struct UrbPiece {
    std::uint64_t offset = 0;  // into the transfer's data
    std::uint64_t length = 0;  // data bytes (a control URB adds its 8-byte setup packet)
    std::uint32_t flags = 0;   // USBDEVFS_URB_* flags
    bool last = false;
};

// The pieces of a bulk, interrupt or control transfer, worked out as they are
// asked for (a plan holds no list, so planning allocates nothing).
class UrbPlan {
public:
    std::size_t size() const { return count_; }
    UrbPiece operator[](std::size_t index) const;

private:
    friend UrbPlan planBulkUrbs(std::uint64_t, bool, bool, std::uint64_t);
    friend UrbPlan planControlUrbs(std::uint64_t, bool, bool, std::uint64_t);
    UrbPlan(std::uint64_t length, std::uint64_t limit, bool bulk, bool in, bool shortNotOk);

    std::uint64_t length_;
    std::uint64_t limit_;
    std::size_t count_;
    bool bulk_;
    bool in_;
    bool shortNotOk_;
};

// Bulk or interrupt: pieces of at most limit bytes. Continuation on every
// piece after the first; on IN, short-not-ok on every piece but the last, and
// on the last too when shortNotOk. Length 0 is one empty piece.
UrbPlan planBulkUrbs(std::uint64_t length, bool in, bool shortNotOk, std::uint64_t limit);

// Control: the data stage in pieces of at most limit bytes, each sent as its
// own request; short-not-ok on each when the request is IN and shortNotOk.
UrbPlan planControlUrbs(std::uint64_t wLength, bool in, bool shortNotOk, std::uint64_t limit);

inline constexpr std::uint64_t kMaxIsoPacketsPerUrb = 128;

struct IsoUrbPiece {
    std::uint64_t firstPacket = 0;
    std::uint64_t packetCount = 0;
    std::uint64_t byteOffset = 0;
    std::uint64_t length = 0;  // sum of its packets' lengths
    bool last = false;
};

struct IsoPlan {
    std::vector<IsoUrbPiece> urbs;
    // A packet longer than the limit by itself: the URB after the planned ones
    // fails with EINVAL.
    bool oversizedPacket = false;
    // Times a URB was closed at 128 packets although the next packet still fitted.
    unsigned packetCountCuts = 0;
};

IsoPlan planIsoUrbs(std::span<const std::uint32_t> packetLengths, std::uint64_t limit);

}  // namespace tavlink
