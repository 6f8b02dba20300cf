#pragma once
// The two URB size limits, written once at start-up before any device is
// managed and read by every op thread.
#include <cstdint>
#include <string>

namespace tavlink {

inline constexpr std::uint64_t kSmallUrbSize = 16384;
inline constexpr std::uint64_t kSmallIsoUrbSize = 196608;
inline constexpr std::uint64_t kLargeUrbSize = 52428800;  // the largest message the protocol carries

std::uint64_t urbSizeLimit();
std::uint64_t isoUrbSizeLimit();
void setUrbSizeLimits(std::uint64_t urbLimit, std::uint64_t isoLimit);

// From a kernel release text such as "6.1.0-18-amd64": newer than 3.2 gets
// the large limits; anything unreadable keeps the current ones.
void selectUrbSizeForKernel(const std::string& release);

// Start-up: defaults, then the running kernel's release (through the platform paths).
void chooseUrbLimitsFromKernel();

// ControlTimeout in seconds, never below 1.
int controlTimeoutSeconds();
void setControlTimeoutSeconds(int seconds);

}  // namespace tavlink
