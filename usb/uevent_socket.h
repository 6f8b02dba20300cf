#pragma once
// The netlink socket that carries kernel (or udev) uevents, with what the
// kernel says about each datagram's sender.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "runtime/unique_fd.h"

namespace tavlink {

inline constexpr std::uint32_t kUeventGroupKernel = 1;
inline constexpr std::uint32_t kUeventGroupUdev = 2;

struct UeventSender {
    std::uint32_t portId = 0xffffffff;  // 0 is the kernel
    std::uint32_t groups = 0;
    bool hasCredentials = false;
    uid_t uid = static_cast<uid_t>(-1);
};

struct UeventDatagram {
    std::vector<std::uint8_t> bytes;
    UeventSender sender;
};

enum class UeventReceive { Message, Empty, Overrun, Error };

class UeventSocket {
public:
    // Binds only the one multicast group it needs; on failure errno tells why
    // and bindFailed whether the socket was created.
    static std::optional<UeventSocket> open(std::uint32_t group, bool* bindFailed = nullptr);
    int fd() const { return fd_.get(); }
    // Non-blocking receive of one datagram.
    UeventReceive receive(UeventDatagram& out);

private:
    explicit UeventSocket(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace tavlink
