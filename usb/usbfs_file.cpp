#include "usb/usbfs_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

namespace tavlink {
namespace {

class KernelUsbfsFile final : public UsbfsFile {
public:
    explicit KernelUsbfsFile(int fd) : fd_(fd) {}
    ~KernelUsbfsFile() override { ::close(fd_); }
    KernelUsbfsFile(const KernelUsbfsFile&) = delete;
    KernelUsbfsFile& operator=(const KernelUsbfsFile&) = delete;

    int ioctl(unsigned long request, void* argument) override { return ::ioctl(fd_, request, argument); }

    int poll(short events, int timeoutMs, short* revents) override {
        pollfd entry{fd_, events, 0};
        int rc = ::poll(&entry, 1, timeoutMs);
        *revents = entry.revents;
        return rc;
    }

    void* mapMemory(std::size_t length) override {
        return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    }

private:
    int fd_;
};

std::mutex openerMutex;
UsbfsOpener& opener() {
    static UsbfsOpener instance;
    return instance;
}

}  // namespace

UsbfsHandle adoptUsbfsDescriptor(int fd) {
    if (fd < 0) return nullptr;
    return std::make_shared<KernelUsbfsFile>(fd);
}

UsbfsHandle openUsbfs(const std::string& path, int flags) {
    UsbfsOpener substitute;
    {
        std::lock_guard<std::mutex> guard(openerMutex);
        substitute = opener();
    }
    if (substitute) return substitute(path, flags);
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return adoptUsbfsDescriptor(fd);
}

int unmapUsbfsMemory(void* address, std::size_t length) { return ::munmap(address, length); }

void setUsbfsOpener(UsbfsOpener replacement) {
    std::lock_guard<std::mutex> guard(openerMutex);
    opener() = std::move(replacement);
}

}  // namespace tavlink
