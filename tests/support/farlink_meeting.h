#pragma once
// The remote client's way to the server through the rendezvous simulator:
// waits for the server's registration, introduces the test's peer, punches
// in the given order and makes the ENet connection.
#include <cstddef>

#include "tests/support/enet_test_peer.h"
#include "tests/support/rendezvous_simulator.h"

namespace tavlink::test {

enum class FirstMove {
    PeerRequests,  // the peer sends the punch request: the server waits in Client Mode
    PeerAnswers,   // the peer answers the server's request: the server connects in Server Mode
};

// False (with the failed step recorded in gtest) when a step fails.
bool meetThroughSimulator(RendezvousSimulator& simulator, EnetTestPeer& peer, FirstMove move,
                          std::size_t registration = 0);

}  // namespace tavlink::test
