#include "usb/usbfs_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>

namespace tavlink {
namespace {

// Sent to a reaper waiting in the kernel so that its reap returns EINTR. Its
// default action is to ignore it, so one that comes late does no harm.
constexpr int kReapWakeSignal = SIGURG;

void onReapWake(int) {}

void installReapWakeHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = onReapWake;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no restart: the reap has to return
        sigaction(kReapWakeSignal, &action, nullptr);
    });
}

class KernelUsbfsFile final : public UsbfsFile {
public:
    explicit KernelUsbfsFile(int fd) : fd_(fd) {}
    ~KernelUsbfsFile() override { ::close(fd_); }
    KernelUsbfsFile(const KernelUsbfsFile&) = delete;
    KernelUsbfsFile& operator=(const KernelUsbfsFile&) = delete;

    int ioctl(unsigned long request, void* argument) override { return ::ioctl(fd_, request, argument); }

    void* mapMemory(std::size_t length) override {
        return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    }

    int reap(usbdevfs_urb** urb) override {
        installReapWakeHandler();
        {
            std::lock_guard<std::mutex> guard(reaperMutex_);
            reaper_ = pthread_self();
            reaping_ = true;
        }
        // A wake sent between this check and the ioctl is lost; the waker
        // sends it again until the reaper has stopped.
        if (interrupted_.exchange(false)) {
            errno = EINTR;
            return -1;
        }
        const int rc = ::ioctl(fd_, USBDEVFS_REAPURB, urb);
        const int error = errno;
        {
            std::lock_guard<std::mutex> guard(reaperMutex_);
            reaping_ = false;
        }
        errno = error;
        return rc;
    }

    void interruptReap() override {
        interrupted_.store(true);
        std::lock_guard<std::mutex> guard(reaperMutex_);
        if (reaping_) pthread_kill(reaper_, kReapWakeSignal);
    }

private:
    int fd_;
    std::atomic<bool> interrupted_{false};
    std::mutex reaperMutex_;
    pthread_t reaper_{};
    bool reaping_ = false;  // a thread is in reap, and reaper_ names it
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
