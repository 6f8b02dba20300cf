// The daemon's receiver against the ways frames share and split TCP segments:
// many frames in one write, one frame over many writes, frames larger than
// the receiver's inbox among small ones, and requests handled on the receiver
// next to one that goes through the dispatcher.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "tests/support/protocol_client.h"
#include "tests/support/test_server.h"

namespace tavlink::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kHello = 0, kServerInfo = 1, kEcho = 2, kEchoReply = 17;

using Bytes = std::vector<std::uint8_t>;

struct Expected {
    std::uint8_t type;
    std::uint32_t sequence;  // context word 0
};

// Echoes of every shape the receiver reads differently, numbered in context
// word 0; with a hello at helloAt (the dispatcher's), none when negative.
Bytes frames(std::uint32_t count, int helloAt, std::vector<Expected>& expected) {
    Bytes wire;
    for (std::uint32_t i = 0; i < count; ++i) {
        const bool hello = static_cast<int>(i) == helloAt;
        ClientMessage m;
        Compression compression = Compression::Never;
        if (hello) {
            m = ClientMessage::of(kHello, helloPayload("c", "h", {5, 6, 0}));
        } else {
            switch (i % 4) {
                case 0: m = ClientMessage::of(kEcho); break;
                case 1:  // compresses well
                    m = ClientMessage::of(kEcho, Bytes(3000, 0x41));
                    compression = Compression::Always;
                    break;
                case 2: m = ClientMessage::of(kEcho, Bytes(100, 0x42)); break;
                case 3: m = ClientMessage::of(kEcho, Bytes(i % 8 == 3 ? 150 * 1024 : 65 * 1024, 0x43)); break;
            }
        }
        m.context = {i, 7, 7, 7, 7};
        Bytes frame = encodeFrame(m, compression);
        wire.insert(wire.end(), frame.begin(), frame.end());
        expected.push_back({hello ? kServerInfo : kEchoReply, i});
    }
    return wire;
}

void expectReplies(ProtocolClient& client, const std::vector<Expected>& expected) {
    for (const Expected& e : expected) {
        std::optional<ClientMessage> reply;
        do {
            reply = client.receive(30s);
        } while (reply && reply->type == 12);  // pings
        ASSERT_TRUE(reply) << "no reply to request " << e.sequence;
        ASSERT_EQ(reply->type, e.type) << "request " << e.sequence;
        if (e.type == kEchoReply) {
            ASSERT_EQ(reply->context[0], e.sequence);
        }
    }
}

TEST(FrameStream, PipelinedFramesInOneWriteAreAllHandledInOrder) {
    TestServer server;
    ASSERT_TRUE(server.started()) << server.log();
    struct Case {
        const char* name;
        std::uint32_t count;
        int helloAt;
    } cases[] = {
        {"three small frames, one segment", 3, -1},
        {"small and large, a dispatched request among them", 40, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProtocolClient client;
        ASSERT_TRUE(client.connect(server.port()));
        std::vector<Expected> expected;
        Bytes wire = frames(c.count, c.helloAt, expected);
        ASSERT_TRUE(client.sendRaw(wire));
        expectReplies(client, expected);
    }
}

TEST(FrameStream, FramesSplitAcrossManySegmentsStillDecode) {
    TestServer server;
    ASSERT_TRUE(server.started()) << server.log();
    for (std::size_t slice : {std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
        SCOPED_TRACE(slice);
        ProtocolClient client;
        ASSERT_TRUE(client.connect(server.port()));
        int on = 1;
        ASSERT_EQ(setsockopt(client.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)), 0);
        std::vector<Expected> expected;
        // Byte by byte only over small frames: a large one would take long.
        Bytes wire = frames(slice == 1 ? 3 : 8, -1, expected);
        for (std::size_t at = 0; at < wire.size(); at += slice) {
            Bytes piece(wire.begin() + at, wire.begin() + std::min(wire.size(), at + slice));
            ASSERT_TRUE(client.sendRaw(piece));
        }
        expectReplies(client, expected);
    }
}

}  // namespace
}  // namespace tavlink::test
