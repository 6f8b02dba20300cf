#pragma once

namespace tavlink {
// Printed by -l.
extern const char* const kLicenceTerms;
}  // namespace tavlink
