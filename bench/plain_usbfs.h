#pragma once
// The plain usbfs loop the guest benchmarks hold the daemon against: a raw
// descriptor on the device node, the same transfers submitted and reaped
// directly, `depth` in flight, one URB each.
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace tavlink::bench {

[[noreturn]] inline void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

// The node opened with interface 0 taken from whatever driver held it.
inline int claimPlainUsbfs(const std::string& node) {
    int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) die("open");
    usbdevfs_ioctl detach{0, USBDEVFS_DISCONNECT, nullptr};
    ::ioctl(fd, USBDEVFS_IOCTL, &detach);  // ENODATA when no driver holds it
    unsigned interface = 0;
    if (::ioctl(fd, USBDEVFS_CLAIMINTERFACE, &interface) != 0) die("USBDEVFS_CLAIMINTERFACE");
    return fd;
}

// MB/s moving `total` bytes in bulk transfers of `size` on the endpoint.
inline double plainUsbfsBulk(int fd, std::uint8_t endpoint, std::size_t size, std::uint64_t total, int depth) {
    std::vector<usbdevfs_urb> urbs(depth);
    std::vector<std::vector<std::uint8_t>> buffers(depth, std::vector<std::uint8_t>(size));
    const std::uint64_t count = total / size;
    std::uint64_t submitted = 0, reaped = 0;
    auto submit = [&](usbdevfs_urb& urb, std::vector<std::uint8_t>& buffer) {
        std::memset(&urb, 0, sizeof(urb));
        urb.type = USBDEVFS_URB_TYPE_BULK;
        urb.endpoint = endpoint;
        urb.buffer = buffer.data();
        urb.buffer_length = static_cast<int>(size);
        urb.usercontext = &buffer;
        if (::ioctl(fd, USBDEVFS_SUBMITURB, &urb) != 0) die("USBDEVFS_SUBMITURB");
        ++submitted;
    };
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < depth && submitted < count; ++i) submit(urbs[i], buffers[i]);
    while (reaped < count) {
        usbdevfs_urb* urb = nullptr;
        if (::ioctl(fd, USBDEVFS_REAPURB, &urb) != 0) {
            if (errno == EINTR) continue;
            die("USBDEVFS_REAPURB");
        }
        if (urb->status != 0 || static_cast<std::size_t>(urb->actual_length) != size) {
            std::fprintf(stderr, "plain URB ended with %d, %d bytes\n", urb->status, urb->actual_length);
            std::exit(1);
        }
        ++reaped;
        if (submitted < count) submit(*urb, *static_cast<std::vector<std::uint8_t>*>(urb->usercontext));
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return static_cast<double>(count * size) / took.count() / 1e6;
}

}  // namespace tavlink::bench
