/*
 * Walks a test peer through the rendezvous simulator to a connected ENet link. It takes the
 * server's registration and has the simulator introduce a punch socket that shares the peer's
 * port. It then collects the server's punch requests and either requests or answers the punch, as
 * `move` says, before the ENet connection is made.
 */
#include "tests/support/farlink_meeting.h"

#include <gtest/gtest.h>

namespace tavlink::test {

bool meetThroughSimulator(RendezvousSimulator& simulator, EnetTestPeer& peer, FirstMove move,
                          std::size_t registration) {
    auto reg = simulator.waitForRegistration(registration);
    if (!reg) {
        ADD_FAILURE() << "no registration";
        return false;
    }
    SimulatedPeer punch(peer.dupSocket());
    const auto endpoint = ipv4Address("127.0.0.1", peer.port());
    simulator.introduce(*reg, punch.key(), endpoint, endpoint);
    auto request = punch.receive();
    // The same endpoint is introduced twice, so the server sends two requests; both must arrive,
    // but only the first is kept as the reply target.
    if (!request || !punch.receive()) {  // one for each endpoint
        ADD_FAILURE() << "no punch requests";
        return false;
    }
    const sockaddr_in server = request->source;
    const FarlinkIdBytes peerId{0x42};
    // Both branches use the punch socket's own key and the registration's key, and reply to the
    // address the first request came from.
    if (move == FirstMove::PeerRequests) {
        if (!punch.send(buildPunchRequest(7, peerId, punch.key(), "peer"), reg->key, server)) return false;
        auto answer = punch.receive();
        EXPECT_TRUE(answer && answer->datagram[0] == kPunchAnswer);
        if (!punch.send(buildPunchConfirm(7), reg->key, server)) return false;
        return peer.connect(server);
    }
    if (!punch.send(buildPunchAnswer(7, peerId, &request->datagram[53], punch.key()), reg->key, server)) return false;
    auto confirm = punch.receive();
    EXPECT_TRUE(confirm && confirm->datagram[0] == kPunchConfirm);
    return peer.waitForConnect();
}

}  // namespace tavlink::test
