#pragma once
// Fresh links whose handshake runs on a thread of its own, inside the slot
// the link already holds: a peer that stalls its handshake holds up only that
// slot, never the accept or connector thread nor the clients behind it. The
// per-address and total connection limits bound how many can wait.
#include <sys/socket.h>

#include <list>
#include <memory>
#include <mutex>

#include "net/admission/connection_intake.h"
#include "net/admission/connection_limits.h"
#include "net/transport/transport.h"
#include "runtime/thread.h"

namespace tavlink {

class PendingHandshakes {
public:
    explicit PendingHandshakes(ConnectionIntake& intake) : intake_(intake) {}
    ~PendingHandshakes() { endAll(); }
    PendingHandshakes(const PendingHandshakes&) = delete;
    PendingHandshakes& operator=(const PendingHandshakes&) = delete;

    // Sets the link up (no-delay, handshake) on a new thread and hands it to
    // the intake with its slot; a link whose set-up failed, or that a
    // stop overtook, is shut down and closed.
    void start(std::unique_ptr<Transport> transport, const sockaddr_storage& peer, ConnectionSlot slot);
    // Whether a link to exactly this address (all its bytes) is being set up.
    bool settingUp(const sockaddr_storage& peer) const;
    // Ends every handshake under way at once (its link is interrupted) and
    // waits for their threads; later starts run as usual.
    void endAll();

private:
    struct Entry {
        Transport* transport = nullptr;  // while its set-up runs
        sockaddr_storage peer{};
        bool stopped = false;
        bool finished = false;
        Thread thread;
    };
    struct Work {
        std::unique_ptr<Transport> transport;
        ConnectionSlot slot;
    };

    void run(Entry& entry, Work& work);
    void joinFinished();

    ConnectionIntake& intake_;
    mutable std::mutex lock_;  // the entries; never held while a link is set up
    std::list<Entry> entries_;
};

}  // namespace tavlink
