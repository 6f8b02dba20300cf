/*
 * Lifts the soft descriptor limit to the hard limit. Returns the soft limit in force afterwards,
 * or 0 when it cannot be read.
 */
#include "runtime/open_file_limit.h"

#include <cerrno>
#include <cstring>

#include "runtime/logger.h"

namespace tavlink {

rlim_t raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    // Already at the hard limit, so there is nothing to set.
    if (limit.rlim_cur == limit.rlim_max) return limit.rlim_cur;
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        int e = errno;
        logWarning("Error %d raising the open-file limit from %llu to %llu, %s", e,
                   static_cast<unsigned long long>(limit.rlim_cur), static_cast<unsigned long long>(limit.rlim_max),
                   strerror(e));
        return limit.rlim_cur;
    }
    return raised.rlim_cur;
}

}  // namespace tavlink
