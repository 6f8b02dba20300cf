/*
 * One process-wide flag: open until closed, and never reopened.
 */
#include "net/admission/connection_admission.h"

#include <atomic>

namespace tavlink {
namespace {

std::atomic<bool> g_admissionOpen{true};

}  // namespace

// The release store pairs with the acquire load below.
void closeConnectionAdmission() { g_admissionOpen.store(false, std::memory_order_release); }

bool connectionAdmissionOpen() { return g_admissionOpen.load(std::memory_order_acquire); }

}  // namespace tavlink
