#pragma once
// Whether the server takes connections at all: open from start-up until the
// stop begins, then shut for good. Every way in (listener, reverse
// connector, peer link) passes it twice: when it reserves its slot, so a peer
// that arrives during the stop is closed without a byte, and when its
// connection is listed, so a link whose set-up began before the stop never
// joins the clients the stop is disconnecting. Clients that reconnect as fast
// as they are disconnected then cannot keep the stop going.
namespace tavlink {

// The first step of the stop.
void closeConnectionAdmission();
bool connectionAdmissionOpen();

}  // namespace tavlink
