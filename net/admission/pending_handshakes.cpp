#include "net/admission/pending_handshakes.h"

#include <cstring>

#include "runtime/log_throttle.h"
#include "runtime/logger.h"

namespace tavlink {

void PendingHandshakes::start(std::unique_ptr<Transport> transport, const sockaddr_storage& peer, ConnectionSlot slot) {
    joinFinished();
    // A newcomer that takes this place before hello cuts the handshake short;
    // the transport outlives the closer (the slot goes first, see run).
    Transport* link = transport.get();
    slot.setCloser([link] { link->interrupt(); });
    auto work = std::make_shared<Work>(Work{std::move(transport), std::move(slot)});
    std::lock_guard<std::mutex> guard(lock_);
    Entry& entry = entries_.emplace_back();
    entry.transport = work->transport.get();
    entry.peer = peer;
    const int rc = entry.thread.start("handshake", [this, &entry, work] { run(entry, *work); });
    if (rc == 0) return;
    {
        LogSourceScope from(LogSource::peer(peer));
        logError("Error %d starting a thread for a new link, %s", rc, strerror(rc));
    }
    entries_.pop_back();
    work->slot.setCloser(nullptr);
    work->transport->shutdown();
    work->transport->close();
    work->slot = ConnectionSlot();
}

void PendingHandshakes::run(Entry& entry, Work& work) {
    sockaddr_storage peer{};
    {
        std::lock_guard<std::mutex> guard(lock_);
        peer = entry.peer;
    }
    bool ready = false;
    {
        // A peer that fails handshake after handshake writes its source's share of lines.
        LogSourceScope from(LogSource::peer(peer));
        ready = prepareLink(*work.transport);
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        entry.transport = nullptr;
        ready = ready && !entry.stopped;
    }
    if (ready) {
        intake_.takeConnection(std::move(work.transport), peer, std::move(work.slot));
    } else {
        // The closer reaches the transport: it goes before the transport does.
        work.slot.setCloser(nullptr);
        work.transport->shutdown();
        work.transport->close();
        work.transport.reset();
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        entry.finished = true;
    }
    // Given back only with its descriptor closed and nothing left for this thread to do.
    work.slot = ConnectionSlot();
}

bool PendingHandshakes::settingUp(const sockaddr_storage& peer) const {
    std::lock_guard<std::mutex> guard(lock_);
    for (const Entry& entry : entries_) {
        if (!entry.finished && std::memcmp(&entry.peer, &peer, sizeof(peer)) == 0) return true;
    }
    return false;
}

void PendingHandshakes::joinFinished() {
    std::list<Entry> finished;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            auto next = std::next(it);
            if (it->finished) finished.splice(finished.end(), entries_, it);
            it = next;
        }
    }
    for (Entry& entry : finished) entry.thread.join();
}

void PendingHandshakes::endAll() {
    std::list<Entry> ending;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (Entry& entry : entries_) {
            entry.stopped = true;
            if (entry.transport) entry.transport->interrupt();
        }
        ending.splice(ending.end(), entries_);
    }
    for (Entry& entry : ending) entry.thread.join();
}

}  // namespace tavlink
