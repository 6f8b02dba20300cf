#pragma once
// Replies that one thread sends in a row, such as a device's reaper answering
// the URBs that one poll returned, leave in as few TCP segments as the socket
// allows: while a batch is open on the thread, direct writes ask the socket to
// hold the bytes back for more, until the one marked last; whatever is still
// held back when the batch ends is pushed then. Outside a batch nothing changes.
#include <cstdint>

namespace tavlink {

void beginSendBatch();
// What this thread sends from here on ends the batch's run of replies.
void sendBatchLastFollows();
void endSendBatch();

// For the direct send path, before each write to the connection: whether it
// may be held back. The batch remembers which connections it left held back.
bool sendBatchHoldsBack(std::uint16_t connectionId);

}  // namespace tavlink
