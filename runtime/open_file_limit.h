#pragma once
// Every connection and every device holds descriptors: the daemon runs with
// its soft open-file limit raised to the hard one.
#include <sys/resource.h>

namespace tavlink {

// The soft limit afterwards (unchanged when raising fails, which is logged).
rlim_t raiseOpenFileLimit();

}  // namespace tavlink
