#pragma once
// Payloads of the device requests as a client builds them, written apart from
// the server's parsers so the two check each other.
#include <cstdint>
#include <vector>

namespace tavlink::test {

using Bytes = std::vector<std::uint8_t>;

// Little-endian fields appended in order.
struct PayloadBuilder {
    Bytes bytes;
    PayloadBuilder& u8(std::uint8_t v);
    PayloadBuilder& u32(std::uint32_t v);
    PayloadBuilder& raw(const Bytes& more);
    operator Bytes() const { return bytes; }
};

// Control transfer (13): endpoint, flags, the 8-byte setup packet, then the OUT data.
Bytes controlPayload(std::uint8_t endpoint, std::uint32_t flags, const Bytes& setup, const Bytes& out = {});
// Bulk or interrupt transfer (18) and stream transfer (74): endpoint, flags,
// transfer type or stream id, length, then the OUT data.
Bytes bulkPayload(std::uint8_t endpoint, std::uint8_t flags, std::uint32_t typeOrStream, std::uint32_t length,
                  const Bytes& out = {});
// Isochronous transfer (36/77): endpoint, flags, total length, start frame,
// packet count, one (length, 0, 0) triple per packet, then the OUT data.
Bytes isoPayload(std::uint8_t endpoint, std::uint32_t total, const std::vector<std::uint32_t>& lengths,
                 const Bytes& out = {});

}  // namespace tavlink::test
