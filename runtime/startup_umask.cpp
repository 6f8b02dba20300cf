#include "runtime/startup_umask.h"

#include <sys/stat.h>

#include <atomic>

namespace tavlink {
namespace {

constexpr mode_t kBackgroundCommandUmask = 022;

std::atomic<mode_t>& rememberedUmask() {
    static std::atomic<mode_t> mask{kBackgroundCommandUmask};
    return mask;
}

}  // namespace

void rememberStartupUmask() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    rememberedUmask().store(mask);
}

void settleUmaskForBackground() {
    // Nobody asks a daemon for world-writable files: only a mask of 0 is taken as unset.
    if (rememberedUmask().load() != 0) return;
    ::umask(kBackgroundCommandUmask);
    rememberedUmask().store(kBackgroundCommandUmask);
}

mode_t commandUmask() { return rememberedUmask().load(); }

}  // namespace tavlink
