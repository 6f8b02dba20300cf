#pragma once

namespace tavlink {
// Lines of the usage text after the program line; composed by usageText().
extern const char* const kUsageOwnershipLine;
extern const char* const kUsageWebLine;
extern const char* const kUsageOptionLines;
}  // namespace tavlink
