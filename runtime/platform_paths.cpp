/*
 * Holds one process-wide set of roots and builds paths below them. join adds a slash only when the
 * relative part lacks one, so "self/exe" and "/self/exe" both give /proc/self/exe, and an empty
 * part gives the root itself.
 */
#include "runtime/platform_paths.h"

#include <utility>

namespace tavlink::platform {
namespace {
Roots& current() {
    static Roots instance;
    return instance;
}

std::string join(const std::string& root, std::string_view relative) {
    std::string out = root;
    if (!relative.empty() && relative.front() != '/') out += '/';
    out += relative;
    return out;
}
}  // namespace

void setRoots(Roots r) { current() = std::move(r); }
const Roots& roots() { return current(); }

std::string sysPath(std::string_view relative) { return join(current().sys, relative); }
std::string procPath(std::string_view relative) { return join(current().proc, relative); }
std::string devPath(std::string_view relative) { return join(current().dev, relative); }

}  // namespace tavlink::platform
