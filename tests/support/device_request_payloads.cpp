/*
 * Builds request payloads by appending fields to a byte vector in call order, each u32 in
 * little-endian order, through a chainable PayloadBuilder that converts to Bytes.
 */
#include "tests/support/device_request_payloads.h"

namespace tavlink::test {

PayloadBuilder& PayloadBuilder::u8(std::uint8_t v) {
    bytes.push_back(v);
    return *this;
}

PayloadBuilder& PayloadBuilder::u32(std::uint32_t v) {
    // The lowest byte goes first: 0x01020304 is appended as 04 03 02 01.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
}

PayloadBuilder& PayloadBuilder::raw(const Bytes& more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return *this;
}

Bytes controlPayload(std::uint8_t endpoint, std::uint32_t flags, const Bytes& setup, const Bytes& out) {
    // The endpoint takes four bytes even though it is passed as one, so 8 bytes come before the
    // setup packet. setup is appended as given, whatever its length.
    return PayloadBuilder{}.u32(endpoint).u32(flags).raw(setup).raw(out);
}

Bytes bulkPayload(std::uint8_t endpoint, std::uint8_t flags, std::uint32_t typeOrStream, std::uint32_t length,
                  const Bytes& out) {
    // Only flags is one byte wide, which gives 13 bytes before the OUT data.
    return PayloadBuilder{}.u32(endpoint).u8(flags).u32(typeOrStream).u32(length).raw(out);
}

Bytes isoPayload(std::uint8_t endpoint, std::uint32_t total, const std::vector<std::uint32_t>& lengths,
                 const Bytes& out) {
    PayloadBuilder b;
    // Flags and start frame are always zero. The fixed part is 17 bytes plus 12 per packet, so two
    // packets give 41 bytes before the OUT data.
    b.u32(endpoint).u8(0).u32(total).u32(0).u32(static_cast<std::uint32_t>(lengths.size()));
    for (std::uint32_t length : lengths) b.u32(length).u32(0).u32(0);
    return b.raw(out);
}

}  // namespace tavlink::test
