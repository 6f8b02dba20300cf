/*
 * Holds the fixed pieces of the usage text, each ending in a line feed so they can be written back
 * to back.
 */
#include "resources/usage_text.h"

namespace tavlink {

const char* const kUsageOwnershipLine = "Copyright (c) the Tavrel USB Server developers. All rights reserved.\n";
const char* const kUsageWebLine = "See the README shipped with this server for documentation.\n";
// All options sit in one string, one per line, each indented three spaces.
const char* const kUsageOptionLines =
    "   -b run as daemon in the background\n"
    "   -c configuration file\n"
    "   -h display this usage\n"
    "   -l display license text\n"
    "   -i prefer ipv6 (dual/stack)\n"
    "   -r log to file instead of syslog\n";

}  // namespace tavlink
