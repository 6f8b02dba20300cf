/*
 * Numbers come from one 16-bit counter under a mutex, wrapping from 65535 to 1, and are retried
 * while the caller reports them in use.
 */
#include "net/connection/id_counter.h"

#include <mutex>

namespace tavlink {
namespace {

std::mutex g_idLock;
std::uint16_t g_idCounter = 0;

std::uint16_t nextId() {
    std::lock_guard<std::mutex> guard(g_idLock);
    ++g_idCounter;
    if (g_idCounter == 0) ++g_idCounter;
    return g_idCounter;
}

}  // namespace

std::uint16_t takeId(const std::function<bool(std::uint16_t)>& inUse) {
    std::uint16_t id = nextId();
    // At most 65535 values are tried in all.
    for (int tries = 1; inUse && tries < 65535 && inUse(id); ++tries) id = nextId();
    return id;
}

void setIdCounter(std::uint16_t value) {
    std::lock_guard<std::mutex> guard(g_idLock);
    g_idCounter = value;
}

}  // namespace tavlink
