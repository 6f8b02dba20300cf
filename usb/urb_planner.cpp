#include "usb/urb_planner.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>

namespace tavlink {
namespace {

std::vector<UrbPiece> cutData(std::uint64_t length, std::uint64_t limit) {
    std::vector<UrbPiece> pieces;
    std::uint64_t offset = 0;
    for (;;) {
        UrbPiece piece;
        piece.offset = offset;
        piece.length = std::min(length - offset, limit);
        piece.last = length == 0 || offset + piece.length == length;
        pieces.push_back(piece);
        if (piece.last) break;
        offset += piece.length;
    }
    return pieces;
}

}  // namespace

std::vector<UrbPiece> planBulkUrbs(std::uint64_t length, bool in, bool shortNotOk, std::uint64_t limit) {
    std::vector<UrbPiece> pieces = cutData(length, std::max<std::uint64_t>(limit, 1));
    for (UrbPiece& piece : pieces) {
        if (piece.offset > 0) piece.flags |= USBDEVFS_URB_BULK_CONTINUATION;
        if (in && (!piece.last || shortNotOk)) piece.flags |= USBDEVFS_URB_SHORT_NOT_OK;
    }
    return pieces;
}

std::vector<UrbPiece> planControlUrbs(std::uint64_t wLength, bool in, bool shortNotOk, std::uint64_t limit) {
    std::vector<UrbPiece> pieces = cutData(wLength, std::max<std::uint64_t>(limit, 1));
    if (in && shortNotOk) {
        for (UrbPiece& piece : pieces) piece.flags = USBDEVFS_URB_SHORT_NOT_OK;
    }
    return pieces;
}

IsoPlan planIsoUrbs(std::span<const std::uint32_t> packetLengths, std::uint64_t limit) {
    IsoPlan plan;
    const std::uint64_t total = packetLengths.size();
    std::uint64_t packet = 0;
    std::uint64_t byteOffset = 0;
    while (packet < total) {
        if (packetLengths[packet] > limit) {
            plan.oversizedPacket = true;
            break;
        }
        IsoUrbPiece piece;
        piece.firstPacket = packet;
        piece.byteOffset = byteOffset;
        while (packet < total && piece.length + packetLengths[packet] <= limit) {
            if (piece.packetCount == kMaxIsoPacketsPerUrb) {
                ++plan.packetCountCuts;
                break;
            }
            piece.length += packetLengths[packet];
            ++piece.packetCount;
            ++packet;
        }
        piece.last = packet == total;
        byteOffset += piece.length;
        plan.urbs.push_back(piece);
    }
    return plan;
}

}  // namespace tavlink
