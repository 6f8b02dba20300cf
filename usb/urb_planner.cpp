/*
 * Cuts a transfer into usbfs URB pieces. UrbPlan stores only the length, limit and flag choices
 * and works out each piece's offset, length and flags when it is indexed; bulk and control plans
 * differ only in their flag rules. planIsoUrbs builds a list instead, packing whole packets into
 * URBs bounded by the byte limit and by 128 packets.
 */
#include "usb/urb_planner.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>

namespace tavlink {
UrbPlan::UrbPlan(std::uint64_t length, std::uint64_t limit, bool bulk, bool in, bool shortNotOk)
    : length_(length),
      limit_(std::max<std::uint64_t>(limit, 1)),
      count_(length == 0 ? 1 : static_cast<std::size_t>((length + limit_ - 1) / limit_)),
      bulk_(bulk),
      in_(in),
      shortNotOk_(shortNotOk) {}

UrbPiece UrbPlan::operator[](std::size_t index) const {
    UrbPiece piece;
    piece.offset = index * limit_;
    // The inner min makes an offset at or past the length give 0 bytes instead of wrapping.
    piece.length = std::min(length_ - std::min(piece.offset, length_), limit_);
    piece.last = index + 1 == count_;
    if (bulk_) {
        if (piece.offset > 0) piece.flags |= USBDEVFS_URB_BULK_CONTINUATION;
        if (in_ && (!piece.last || shortNotOk_)) piece.flags |= USBDEVFS_URB_SHORT_NOT_OK;
    } else if (in_ && shortNotOk_) {
        // Control pieces never get the continuation flag, because each is its own request.
        piece.flags = USBDEVFS_URB_SHORT_NOT_OK;
    }
    return piece;
}

UrbPlan planBulkUrbs(std::uint64_t length, bool in, bool shortNotOk, std::uint64_t limit) {
    return UrbPlan(length, limit, true, in, shortNotOk);
}

UrbPlan planControlUrbs(std::uint64_t wLength, bool in, bool shortNotOk, std::uint64_t limit) {
    return UrbPlan(wLength, limit, false, in, shortNotOk);
}

IsoPlan planIsoUrbs(std::span<const std::uint32_t> packetLengths, std::uint64_t limit) {
    IsoPlan plan;
    const std::uint64_t total = packetLengths.size();
    std::uint64_t packet = 0;
    std::uint64_t byteOffset = 0;
    while (packet < total) {
        // A packet over the limit by itself ends planning; it and the packets after it get no
        // piece, so urbs can even be empty.
        if (packetLengths[packet] > limit) {
            plan.oversizedPacket = true;
            break;
        }
        IsoUrbPiece piece;
        piece.firstPacket = packet;
        piece.byteOffset = byteOffset;
        // Example, limit 3000 and packets 1000, 1000, 1500: the first piece takes two packets
        // (2000 bytes), because a third would make 3500; the second takes 1500 bytes at byteOffset
        // 2000 and is last.
        while (packet < total && piece.length + packetLengths[packet] <= limit) {
            // Counted only when the next packet still fits by bytes, since the loop condition has
            // already passed.
            if (piece.packetCount == kMaxIsoPacketsPerUrb) {
                ++plan.packetCountCuts;
                break;
            }
            piece.length += packetLengths[packet];
            ++piece.packetCount;
            ++packet;
        }
        // After an oversized packet no piece is marked last.
        piece.last = packet == total;
        byteOffset += piece.length;
        plan.urbs.push_back(piece);
    }
    return plan;
}

}  // namespace tavlink
