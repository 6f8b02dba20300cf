// Before hello only a hello is worth paying for: a first frame larger than any
// hello is refused before its body draws on the large-body budget, while the
// same frame after hello is read as it comes. The real daemon on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/limits.h"
#include "tests/support/protocol_client.h"
#include "tests/support/test_server.h"

namespace tavlink::test {
namespace first_frame {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kBodySize = 8u << 20;

// The sizes of an uncompressed frame of kBodySize and its first 64 KiB.
std::vector<std::uint8_t> startOfLargeFrame() {
    static_assert(kBodySize > kFrameBodyThreshold);
    std::vector<std::uint8_t> bytes(8 + 64 * 1024, 0);
    for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<std::uint8_t>(kBodySize >> (8 * i));
    bytes[8] = 2;  // an echo
    return bytes;
}

// Before, the receiver took budget for it and read on until the hello deadline.
TEST(FirstFrameE2e, ALargeFrameBeforeHelloIsRefusedAndAfterHelloRead) {
    TestServer server(Settings{{"PingTimeout", "60"}});
    ASSERT_TRUE(server.started()) << server.log();
    ProtocolClient before;
    ASSERT_TRUE(before.connect(server.port()));
    ASSERT_TRUE(before.sendRaw(startOfLargeFrame()));
    EXPECT_TRUE(server.waitForLog("Error received message is too big (comp=0, uncomp=" + std::to_string(kBodySize) + ")",
                                  20s))
        << server.log();
    EXPECT_TRUE(before.waitForClose(20s)) << server.log();

    ProtocolClient after;
    ASSERT_TRUE(after.connect(server.port()));
    ASSERT_TRUE(after.hello());
    ASSERT_TRUE(after.sendRaw(startOfLargeFrame()));
    EXPECT_FALSE(after.waitForClose(2s)) << server.log();
    EXPECT_EQ(server.countInLog("Error received message is too big"), 1u) << server.log();
}

}  // namespace
}  // namespace first_frame
}  // namespace tavlink::test
