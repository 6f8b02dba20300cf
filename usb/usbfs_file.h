#pragma once
// The one thin layer between the engine and usbfs: open, ioctl, the reaper's
// wait, mmap and munmap of a device node. Production forwards every call to the kernel; unit
// tests install an opener that hands out a simulated device instead.
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace tavlink {

// One open usbfs device node. Calls follow the system-call convention: -1 (or
// MAP_FAILED) with errno set.
class UsbfsFile {
public:
    virtual ~UsbfsFile() = default;
    virtual int ioctl(unsigned long request, void* argument) = 0;
    // Waits in USBDEVFS_REAPURB for the next URB the device is done with;
    // -1 with errno EINTR once interruptReap was called (before or during the
    // wait), ENODEV once the device is gone. One thread reaps at a time.
    virtual int reap(usbdevfs_urb** urb) = 0;
    // Makes the reap under way, or the next one, return with EINTR.
    virtual void interruptReap() = 0;
    // Shared read-write mapping of the node's memory at offset 0.
    virtual void* mapMemory(std::size_t length) = 0;
};

// Shared on purpose: the descriptor is closed only when the last holder lets
// go, so an ioctl copied out before a close never reaches a descriptor number
// the kernel has meanwhile handed to another open.
using UsbfsHandle = std::shared_ptr<UsbfsFile>;

// flags is O_RDWR or O_WRONLY (close-on-exec is added). Empty with errno set
// when the node cannot be opened.
UsbfsHandle openUsbfs(const std::string& path, int flags);

// Wraps a descriptor the caller already opened; the handle closes it.
UsbfsHandle adoptUsbfsDescriptor(int fd);

// Mappings outlive their handle (the kernel keeps the file alive for them).
int unmapUsbfsMemory(void* address, std::size_t length);

// Tests only: replaces how nodes are opened; an empty opener restores the kernel.
using UsbfsOpener = std::function<UsbfsHandle(const std::string& path, int flags)>;
void setUsbfsOpener(UsbfsOpener opener);

}  // namespace tavlink
