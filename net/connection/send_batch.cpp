#include "net/connection/send_batch.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "net/connection/connection.h"
#include "net/connection/connection_list.h"

namespace tavlink {
namespace {

struct SendBatch {
    bool open = false;
    bool lastFollows = false;
    std::vector<std::uint16_t> heldBack;  // connections with bytes written as "more"
};

thread_local SendBatch t_batch;

}  // namespace

void beginSendBatch() {
    t_batch.open = true;
    t_batch.lastFollows = false;
}

void sendBatchLastFollows() { t_batch.lastFollows = true; }

bool sendBatchHoldsBack(std::uint16_t connectionId) {
    std::vector<std::uint16_t>& held = t_batch.heldBack;
    if (!t_batch.open || t_batch.lastFollows) {
        // This write pushes whatever the connection held back before it.
        std::erase(held, connectionId);
        return false;
    }
    if (std::find(held.begin(), held.end(), connectionId) == held.end()) held.push_back(connectionId);
    return true;
}

void endSendBatch() {
    t_batch.open = false;
    t_batch.lastFollows = false;
    for (std::uint16_t id : t_batch.heldBack) {
        // Whoever holds the write lock is writing, and its last write (never
        // held back outside a batch) pushes what is waiting. Holding it keeps
        // the record: its removal takes the write lock first.
        Connection* held = nullptr;
        withConnection(id, [&held](Connection& connection) {
            if (!connection.closing && connection.transport && connection.writeLock.try_lock()) held = &connection;
        });
        if (!held) continue;
        held->transport->push();
        held->writeLock.unlock();
    }
    t_batch.heldBack.clear();
}

}  // namespace tavlink
