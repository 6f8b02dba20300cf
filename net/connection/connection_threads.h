#pragma once
// A connection's own threads: "rx%u" receives and frames, "msgRx%u"
// dispatches, "tx%u" sends what is queued.
#include <cstdint>

#include "net/connection/connection.h"

namespace tavlink {

// Under the connection-list lock, right after the record is listed: 0, or the
// error of the first thread that did not start (the link is then interrupted
// and the record marked, for the removal that follows).
int startConnectionThreads(Connection& connection);

}  // namespace tavlink
