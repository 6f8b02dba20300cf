/*
 * Holds the process's one completion batch listener in an atomic pointer; the release store and
 * acquire load let reaper threads read a listener set elsewhere.
 */
#include "usb/completion_batch.h"

#include <atomic>

namespace tavlink {
namespace {

std::atomic<CompletionBatch*> g_completionBatch{nullptr};

}  // namespace

void setCompletionBatch(CompletionBatch* batch) { g_completionBatch.store(batch, std::memory_order_release); }

CompletionBatch* completionBatch() { return g_completionBatch.load(std::memory_order_acquire); }

}  // namespace tavlink
