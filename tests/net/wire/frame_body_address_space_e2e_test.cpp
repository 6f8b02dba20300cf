// What large-frame headers make the daemon map: 200 connections that each
// announce a frame of the largest size and send a little of it grow its
// address space by at most the large-body budget (the pages it keeps
// included), while an honest client is answered. Before, every header mapped
// its whole body at once (a compressed one its block besides): 10 GB here,
// and on a 32-bit board the address space was gone at 79 headers, after
// which an ordinary message ended the daemon.
#include <gtest/gtest.h>

#include <thread>

#include "net/wire/protocol_message.h"
#include "runtime/memory_bounds.h"
#include "tests/support/build_speed.h"
#include "tests/support/namespaced_daemon.h"
#include "tests/support/process_figures.h"
#include "tests/support/protocol_client.h"

namespace tavlink::test {
namespace frame_body_address_space {
namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kEchoType = 2, kEchoReplyType = 17;
constexpr int kAddresses = 10, kPerAddress = 20;
// Beside the bodies: what the daemon allocates while it reads the headers
// and answers the honest client (its buffers, the allocator's arenas).
constexpr long kMarginKb = 64 * 1024;
// Under emulation the figures are the emulator's own: there the flood runs,
// the honest client is answered and the daemon lives, and the unit tests
// hold the mapping.
constexpr bool kAddressSpaceMeaningful = !kEmulated;

struct Headers {
    const char* name;
    bool compressed;
};

class FrameBodyAddressSpaceE2e : public NamespacedDaemonTest, public ::testing::WithParamInterface<Headers> {
protected:
    long status(const char* field) { return procStatusField(server_->process().pid(), field); }

    bool echoed(ProtocolClient& client, std::size_t payload) {
        return client.send(ClientMessage::of(kEchoType, std::vector<std::uint8_t>(payload, 7))) &&
               client.receiveType(kEchoReplyType, 60s).has_value();
    }
};

TEST_P(FrameBodyAddressSpaceE2e, TwoHundredLargestHeadersMapNoMoreThanTheBudget) {
    start({{"PingTimeout", "600"}});
    std::vector<std::unique_ptr<ProtocolClient>> clients = helloFromAddresses(kAddresses, kPerAddress);
    ASSERT_EQ(clients.size(), static_cast<std::size_t>(kAddresses * kPerAddress)) << server_->log();
    auto honest = helloFrom("127.0.0.250");
    ASSERT_TRUE(honest) << server_->log();
    ASSERT_TRUE(echoed(*honest, 600000)) << server_->log();
    // Every connection's threads and buffers are there: only bodies come now.
    const long beforeKb = status("VmSize");

    std::vector<std::uint8_t> start(8 + 1024, 1);
    tavlink::ProtocolMessage::writeLe32(start.data(), GetParam().compressed ? tavlink::ProtocolMessage::kMaxFrameSize : 0);
    tavlink::ProtocolMessage::writeLe32(start.data() + 4, tavlink::ProtocolMessage::kMaxFrameSize);
    for (auto& client : clients) ASSERT_TRUE(client->sendRaw(start));
    // Answered while the headers hold their steps: a second connection of
    // the honest source, so its hello is new as well.
    auto second = helloFrom("127.0.0.250");
    ASSERT_TRUE(second) << server_->log();
    EXPECT_TRUE(echoed(*honest, 600000)) << server_->log();
    EXPECT_TRUE(echoed(*second, 2u << 20)) << server_->log();
    // The receivers have had their time with the headers.
    std::this_thread::sleep_for(2s);
    const long peakKb = status("VmPeak");
    const long allowedKb = static_cast<long>(memoryBounds().frameBodyBudget >> 10) + kMarginKb;
    RecordProperty("grown_kB", std::to_string(peakKb - beforeKb));
    if (kAddressSpaceMeaningful) {
        EXPECT_LE(peakKb - beforeKb, allowedKb) << "VmPeak " << peakKb << " kB, " << beforeKb
                                                << " kB before the headers; the budget allows " << allowedKb;
    }

    clients.clear();
    auto after = helloFrom("127.0.0.250");
    ASSERT_TRUE(after) << server_->log();
    EXPECT_TRUE(echoed(*after, 600000)) << server_->log();
}

INSTANTIATE_TEST_SUITE_P(Frames, FrameBodyAddressSpaceE2e,
                         ::testing::Values(Headers{"Plain", false}, Headers{"Lz4", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace frame_body_address_space
}  // namespace tavlink::test
