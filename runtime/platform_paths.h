#pragma once
// Every fixed path under /sys, /proc and /dev is built here, so tests can point
// the code at a fixture tree. Production never changes the roots.
#include <string>
#include <string_view>

namespace tavlink::platform {

struct Roots {
    std::string sys = "/sys";
    std::string proc = "/proc";
    std::string dev = "/dev";
};

// Replaces the roots for the whole process (tests only).
void setRoots(Roots roots);
const Roots& roots();

// Joins a path below the given root: sysPath("bus/usb/drivers_autoprobe").
std::string sysPath(std::string_view relative);
std::string procPath(std::string_view relative);
std::string devPath(std::string_view relative);

}  // namespace tavlink::platform
