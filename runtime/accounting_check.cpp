/*
 * Stops the process when an accounting figure is asked to give back more than it holds.
 */
#include "runtime/accounting_check.h"

#include <cstdio>
#include <cstdlib>

#include "runtime/logger.h"

namespace tavlink {

void accountingFault(const char* figure, std::size_t held, std::size_t released) {
    logError("Accounting fault: %zu released from the %s, which holds %zu", released, figure, held);
    // Also written to stderr and flushed, because std::abort does not flush stdio streams.
    std::fprintf(stderr, "Accounting fault: %zu released from the %s, which holds %zu\n", released, figure, held);
    std::fflush(stderr);
    std::abort();
}

}  // namespace tavlink
