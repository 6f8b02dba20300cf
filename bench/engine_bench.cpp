// Bulk throughput through the usbfs engine against a plain usbfs loop issuing
// the same transfers, in one run. Runs in the QEMU guest (bench/run-engine-bench.sh)
// on the SourceSink gadget, whose bulk IN endpoint sources and bulk OUT
// endpoint sinks data as fast as the host asks:
//   engine_bench [sysfs name] [MiB per measurement]
// Both sides keep the same number of transfers in flight, one URB each.
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/plain_usbfs.h"
#include "runtime/logger.h"
#include "tests/support/guest_usb.h"
#include "tests/support/temp_dir.h"
#include "usb/device_control.h"
#include "usb/device_engine.h"
#include "usb/transfer_completion.h"
#include "usb/urb_limits.h"

using namespace tavlink;
using namespace tavlink::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kAddress = 9001;
// Transfers kept in flight on both sides; throughEngine also gives transfer n the buffer n %
// kDepth.
constexpr int kDepth = 4;
// Bit 0x80 marks an IN endpoint, and the queue lambda tests that bit to fill bulkInBuffer or
// bulkOutBuffer.
constexpr std::uint8_t kIn = 0x81, kOut = 0x02;

// MB/s of the same transfers through the engine: DeviceOps queued to the op
// thread, completed through the reaper and the completion worker.
double throughEngine(std::uint8_t endpoint, std::size_t size, std::uint64_t total) {
    std::mutex mutex;
    std::condition_variable changed;
    int inFlight = 0;
    bool failed = false;
    std::vector<std::vector<std::uint8_t>> buffers(kDepth, std::vector<std::uint8_t>(size));
    // Any remainder is dropped: 64 MiB at 16384 B gives 4096 transfers, so the MB/s figure counts
    // only count * size bytes.
    const std::uint64_t count = total / size;
    auto queue = [&](std::uint64_t n) {
        auto op = std::make_unique<DeviceOp>();
        op->deviceAddress = kAddress;
        op->kind = kOpBulkTransfer;
        op->endpoint = endpoint;
        op->urbType = USBDEVFS_URB_TYPE_BULK;
        op->bulkLength = static_cast<std::uint32_t>(size);
        std::uint8_t* data = buffers[n % kDepth].data();
        (endpoint & 0x80 ? op->bulkInBuffer : op->bulkOutBuffer) = data;
        // The callback captures this function's locals by reference, which is why the function
        // waits for inFlight to reach zero before it returns.
        op->bulkCallback = [&, size](UserData, std::int32_t status, std::uint32_t length, std::int16_t, std::int32_t,
                                     std::uint16_t) {
            std::lock_guard<std::mutex> guard(mutex);
            // A failed status or a short transfer is only recorded here; the sending loop and the
            // final wait act on it.
            if (status != 0 || length != size) failed = true;
            --inFlight;
            changed.notify_one();
        };
        queueDeviceOp(std::move(op));
    };
    auto start = Clock::now();
    for (std::uint64_t n = 0; n < count; ++n) {
        std::unique_lock<std::mutex> lock(mutex);
        // Blocks until a completion frees a slot, so no more than kDepth ops are ever outstanding.
        changed.wait(lock, [&] { return inFlight < kDepth; });
        // After a failure no new transfer is queued, but those already queued are still waited for
        // below.
        if (failed) break;
        ++inFlight;
        // The op is queued outside the lock, so a completion that takes the mutex is not held up
        // by the queueing.
        lock.unlock();
        queue(n);
    }
    std::unique_lock<std::mutex> lock(mutex);
    // Waits for every completion, so no callback reaches mutex, inFlight or the buffers once they
    // go out of scope.
    changed.wait(lock, [&] { return inFlight == 0; });
    if (failed) {
        std::fprintf(stderr, "an engine transfer failed or came back short\n");
        std::exit(1);
    }
    // Megabytes are 1e6 bytes: 4096 transfers of 16384 B in 0.5 s give about 134.2 MB/s.
    return static_cast<double>(count * size) / std::chrono::duration<double>(Clock::now() - start).count() / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string name = argc > 1 ? argv[1] : "3-1";
    // The argument is in MiB, and the shift by 20 turns it into bytes, so the default of 64
    // becomes 67108864.
    const std::uint64_t total = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 64) << 20;
    // The "e" mode opens the stream close-on-exec; logs go there unless BENCH_LOG is set.
    FILE* quiet = std::fopen("/dev/null", "we");
    setLogStream(std::getenv("BENCH_LOG") ? stderr : quiet);
    setUrbSizeLimits(kLargeUrbSize, kSmallIsoUrbSize);
    utsname system{};
    ::uname(&system);
    std::printf("device %s (%s), Linux %s %s, %d transfers in flight, %llu MiB each way and size\n", name.c_str(),
                readFirstLine(sysfsDevice(name) + "/product").c_str(), system.release, system.machine, kDepth,
                static_cast<unsigned long long>(total >> 20));
    const std::size_t sizes[] = {16384, 65536, 262144};
    double plain[2][3], engine[2][3];

    {
        // The plain loop runs first on its own descriptor, which is closed before the engine opens
        // the node.
        int fd = bench::claimPlainUsbfs(usbfsNodePath(name));
        for (int s = 0; s < 3; ++s) {
            plain[0][s] = bench::plainUsbfsBulk(fd, kIn, sizes[s], total, kDepth);
            plain[1][s] = bench::plainUsbfsBulk(fd, kOut, sizes[s], total, kDepth);
        }
        ::close(fd);
    }

    if (startFailWorker() != 0) return 1;
    {
        UsbfsHandle usbfs = openUsbfs(usbfsNodePath(name), O_RDWR);
        if (!usbfs) bench::die("openUsbfs");
        DeviceIdentity identity;
        identity.sysfsPath = sysfsDevice(name);
        identity.descriptors = readFileBytes(sysfsDevice(name) + "/descriptors");
        auto device = std::make_unique<DeviceEngine>(kAddress, usbfs, identity);
        // The op thread and the workers are both started before capture; either failing ends the
        // run with status 1.
        if (device->startOpThread() != 0 || device->startWorkers() != 0) return 1;
        if (captureDevice(kAddress, 1) != 1) {
            std::fprintf(stderr, "capture failed\n");
            return 1;
        }
        for (int s = 0; s < 3; ++s) {
            engine[0][s] = throughEngine(kIn, sizes[s], total);
            engine[1][s] = throughEngine(kOut, sizes[s], total);
        }
    }
    // The engine is destroyed at the closing brace above, before the workers stop; reprobe then
    // hands the interfaces back to the kernel drivers.
    stopUrbWorkers();
    reprobeInterfaces(name);

    std::printf("transfer     bulk IN MB/s: usbfs  engine  ratio    bulk OUT MB/s: usbfs  engine  ratio\n");
    for (int s = 0; s < 3; ++s) {
        // Each ratio is engine over plain, so a value above 1 means the engine moved data faster.
        std::printf("%7zu B             %7.1f %7.1f  %5.2f                  %7.1f %7.1f  %5.2f\n", sizes[s],
                    plain[0][s], engine[0][s], engine[0][s] / plain[0][s], plain[1][s], engine[1][s],
                    engine[1][s] / plain[1][s]);
    }
    // The logger lets go of the stream before it is closed, so no later log line writes to a
    // closed FILE.
    setLogStream(nullptr);
    std::fclose(quiet);
    return 0;
}
