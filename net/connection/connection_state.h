#pragma once
// The states a connection passes through, and the one function per
// transition that moves what the connection limits count for it:
//
//   admitted           a slot is reserved (reserveConnectionSlot) while the
//                      link is set up: it counts in all, for its source and in
//                      the pool before hello. A link that fails its set-up
//                      gives the slot back with it and is never listed.
//   waiting for hello  listed with its threads (createConnection); counts as
//                      before.
//   serving            said hello (enterServing): leaves the pool before hello.
//   closing            a removal took it on (enterClosingLocked), or the limits
//                      chose it to make room (ConnectionSlot::closing); still
//                      counted in all and for its source, so the threads and
//                      descriptors of a flood stay within the bound however
//                      fast it reconnects.
//   gone               threads joined and link closed (enterGone): the slot is
//                      given back. The one place a listed connection stops
//                      counting.
#include <string_view>

#include "net/connection/connection.h"

namespace tavlink {

// Waiting for hello → serving. Only on the receiver, which shares the slot
// with the removal alone.
void enterServing(Connection& connection);
// → closing, under the connection-list lock: false when a removal has taken
// the connection on already (that one finishes it).
bool enterClosingLocked(Connection& connection, std::string_view reason);
// Closing → gone, once its threads are joined: closes the link, unlists and
// frees the record, and so gives its slot back.
void enterGone(Connection& connection);

}  // namespace tavlink
