/*
 * Keeps the process-wide URB size limits and the control timeout in atomics, and picks the size
 * limits from the running kernel's release text. chooseUrbLimitsFromKernel resets to the small
 * defaults, then selectUrbSizeForKernel raises both limits to the large size only for kernels
 * newer than 3.2. The getters read with acquire what the setters store with release.
 */
#include "usb/urb_limits.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <fstream>

#include "runtime/logger.h"
#include "runtime/platform_paths.h"

namespace tavlink {
namespace {

// Starts at the small sizes, so any read before start-up selection gets them.
std::atomic<std::uint64_t> urbLimit{kSmallUrbSize};
std::atomic<std::uint64_t> isoLimit{kSmallIsoUrbSize};
// Default control timeout of 3 seconds.
std::atomic<int> controlTimeout{3};

// Leading decimal digits, as the C library's atoi reads them ("19-rc1" gives 19).
long leadingNumber(const std::string& field) {
    long value = 0;
    // Stops at the first non-digit; with no leading digit the value stays 0. Errors are ignored.
    std::from_chars(field.data(), field.data() + field.size(), value);
    return value;
}

}  // namespace

std::uint64_t urbSizeLimit() { return urbLimit.load(std::memory_order_acquire); }
std::uint64_t isoUrbSizeLimit() { return isoLimit.load(std::memory_order_acquire); }

void setUrbSizeLimits(std::uint64_t urb, std::uint64_t iso) {
    // Two separate stores: a reader in between can see the new URB limit with the old isochronous
    // one.
    urbLimit.store(urb, std::memory_order_release);
    isoLimit.store(iso, std::memory_order_release);
}

void selectUrbSizeForKernel(const std::string& release) {
    // Example "6.1.0-18-amd64": majorText "6", minorText "1" (the text between the first and
    // second dot), so 6 > 3 selects large. "3.2.0" stays small; "3.10" gives minor 10, which
    // selects large.
    std::size_t firstDot = release.find('.');
    std::string majorText = release.substr(0, firstDot);
    // Empty when the release is empty (an unreadable file leaves it so) or begins with a dot; the
    // limits then stay as they are.
    if (majorText.empty()) {
        logWarning("Warning, failed quering major linux version '%s', defaulting to small URB sizes",
                   release.c_str());
        return;
    }
    std::string minorText;
    if (firstDot != std::string::npos) {
        std::size_t secondDot = release.find('.', firstDot + 1);
        minorText = release.substr(firstDot + 1,
                                   secondDot == std::string::npos ? std::string::npos : secondDot - firstDot - 1);
    }
    // Empty for a release with no dot, such as "6", or with nothing after the first dot.
    if (minorText.empty()) {
        logWarning("Warning, failed quering minor linux version '%s', defaulting to small URB sizes",
                   release.c_str());
        return;
    }
    long major = leadingNumber(majorText);
    long minor = leadingNumber(minorText);
    if (major > 3 || (major == 3 && minor > 2)) {
        setUrbSizeLimits(kLargeUrbSize, kLargeUrbSize);
    } else {
        logInfo("Using small URB's!");
    }
}

void chooseUrbLimitsFromKernel() {
    // Reset first, so a failed read or parse leaves the small sizes rather than an earlier choice.
    setUrbSizeLimits(kSmallUrbSize, kSmallIsoUrbSize);
    std::ifstream file(platform::procPath("sys/kernel/osrelease"));
    std::string release;
    std::getline(file, release);
    selectUrbSizeForKernel(release);
}

int controlTimeoutSeconds() { return controlTimeout.load(std::memory_order_acquire); }

void setControlTimeoutSeconds(int seconds) {
    // Zero or negative values become 1.
    controlTimeout.store(std::max(1, seconds), std::memory_order_release);
}

}  // namespace tavlink
