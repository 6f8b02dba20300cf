#pragma once
// A uevent sent by an ordinary process (a non-zero netlink port id), as a
// local attacker would forge one; the daemon must ignore it.
#include <cstdint>
#include <string>

namespace tavlink::test {

// Sends text (a NUL is added) to the uevent multicast group from this process's network namespace.
void sendForgedUevent(std::string text, std::uint32_t group);

}  // namespace tavlink::test
