// Bulk throughput and control round trips through the daemon, against the
// plain usbfs loop on the same device, in one run. Runs in the QEMU guest
// (bench/run-server-bench.sh) while the daemon runs there: first the plain loop
// on the SourceSink gadget's node, then a client on the guest's 127.0.0.1 that
// says hello, uses the device and keeps as many bulk requests in flight as the
// plain loop keeps URBs, decoding every reply.
//   server_bench [sysfs name] [MiB per measurement] [port] [round trips] [daemon pid file] [USB/IP figures]
//                [figures out]
// Before the daemon starts, the same loop runs on the device through the
// kernel's USB/IP (usbip-host and vhci-hcd over a 127.0.0.1 TCP pair), between
// two runs of it on the device itself; those figures go to a file, and a later
// run through the daemon that is given the file prints the three side by side:
//   server_bench --usbip FILE [sysfs name] [MiB per measurement] [round trips]
// Both write their figures in the same form (the direct loop's, then USB/IP's
// or the daemon's), so that a script can compare the runs of several boots.
#include <arpa/inet.h>
#include <linux/usbdevice_fs.h>
#include <lz4.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/latency.h"
#include "bench/loopback_tcp.h"
#include "bench/plain_usbfs.h"
#include "bench/usbip_loopback.h"
#include "tests/support/device_request_payloads.h"
#include "tests/support/guest_usb.h"
#include "tests/support/protocol_client.h"
#include "tests/support/temp_dir.h"

using namespace tavlink::test;
using tavlink::bench::die;
using tavlink::bench::loopbackListener;
using tavlink::bench::setNoDelay;
using tavlink::bench::Latency;
using tavlink::bench::percentiles;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDepth = 4;
constexpr std::uint8_t kIn = 0x81, kOut = 0x02;
constexpr std::uint32_t kUrbTypeBulk = 3;
constexpr int kWarmUp = 20;
constexpr int kSmallBulk = 512;
const Bytes kGetDeviceDescriptor = {0x80, 6, 0, 1, 0, 0, 18, 0};

constexpr std::uint8_t kHello = 0, kServerInfo = 1, kControl = 13, kControlResult = 14, kBulk = 18,
                       kBulkResult = 19, kUseDevice = 25, kStopUsing = 35, kBindResult = 39;
constexpr std::size_t kPrefix = 8, kHeader = 33;
constexpr std::uint32_t kMaxFrame = 52428800 + 1024;
constexpr int kTimeoutSeconds = 30;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::exit(1);
}

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Percentiles of `count` timed calls of `roundTrip`, after a few untimed ones.
template <typename RoundTrip>
Latency timeRoundTrips(int count, RoundTrip roundTrip) {
    std::vector<double> micros;
    for (int i = 0; i < kWarmUp + count; ++i) {
        const auto start = Clock::now();
        roundTrip(i);
        if (i >= kWarmUp) micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return percentiles(std::move(micros));
}

struct Reply {
    std::uint8_t type = 0;
    std::uint32_t tag = 0;  // the first context word, echoed from the request
    std::uint32_t address = 0;
    const std::uint8_t* payload = nullptr;
    std::size_t length = 0;
    std::int32_t result(std::size_t offset) const {
        return offset + 4 <= length ? static_cast<std::int32_t>(le32(payload + offset)) : INT32_MIN;
    }
};

// The client end of one connection: frames go out pre-encoded; replies are
// read into an inbox it keeps, as much as has arrived with each receive (a
// small reply takes one call, prefix and body together), decoded where they
// lie or LZ4 frames decompressed, and messages of other types (pings,
// announcements) passed over.
class BenchClient {
public:
    BenchClient() = default;
    BenchClient(const BenchClient&) = delete;
    BenchClient& operator=(const BenchClient&) = delete;
    ~BenchClient() {
        if (fd_ >= 0) ::close(fd_);
    }

    void connect(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) die("socket");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) die("connect");
        setNoDelay(fd_);
        // A time-out on the socket instead of a poll before each read: the
        // client shares the guest's one CPU with the daemon.
        timeval limit{kTimeoutSeconds, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    }

    void send(const std::vector<std::uint8_t>& frame) {
        std::size_t done = 0;
        while (done < frame.size()) {
            ssize_t n = ::send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) die("send");
            done += static_cast<std::size_t>(n);
        }
    }

    // The reply stays valid until the next call.
    Reply next(std::uint8_t type) {
        for (;;) {
            consume(taken_);
            taken_ = 0;
            ensure(kPrefix);
            const std::uint32_t compressed = le32(buffered()), size = le32(buffered() + 4);
            if (size < kHeader || size > kMaxFrame || compressed > kMaxFrame) fail("a frame of impossible size");
            const std::size_t body = compressed ? compressed : size;
            ensure(kPrefix + body);
            const std::uint8_t* message = buffered() + kPrefix;
            if (compressed) {
                if (plain_.size() < size) plain_.resize(size);
                int n = LZ4_decompress_safe(reinterpret_cast<const char*>(message),
                                            reinterpret_cast<char*>(plain_.data()), static_cast<int>(compressed),
                                            static_cast<int>(size));
                if (n != static_cast<int>(size)) fail("a frame that does not decompress");
                message = plain_.data();
            }
            taken_ = kPrefix + body;
            if (le32(message + 29) != size - kHeader) fail("a frame whose payload length is off");
            if (message[0] != type) continue;
            Reply reply;
            reply.type = message[0];
            reply.tag = le32(message + 5);
            reply.address = le32(message + 25);
            reply.payload = message + kHeader;
            reply.length = size - kHeader;
            return reply;
        }
    }

    // Receives the replies took (each a read of what had arrived, never one per part of a frame).
    std::uint64_t receives() const { return receives_; }

private:
    const std::uint8_t* buffered() const { return inbox_.data() + begin_; }
    void consume(std::size_t bytes) { begin_ += bytes; }

    // At least `bytes` received and not yet consumed, from begin_ on.
    void ensure(std::size_t bytes) {
        if (end_ - begin_ >= bytes) return;
        if (begin_ > 0) {
            std::memmove(inbox_.data(), inbox_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        // Room for the frame and whatever follows it in the same receive.
        const std::size_t want = std::max(bytes, kInboxSize);
        if (inbox_.size() < want) inbox_.resize(want);
        while (end_ < bytes) {
            ssize_t n = ::recv(fd_, inbox_.data() + end_, inbox_.size() - end_, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) fail("no reply from the daemon within 30 s");
            if (n <= 0) fail("the daemon closed the connection");
            ++receives_;
            end_ += static_cast<std::size_t>(n);
        }
    }

    static constexpr std::size_t kInboxSize = 64 * 1024;
    int fd_ = -1;
    std::vector<std::uint8_t> inbox_, plain_;
    std::size_t begin_ = 0, end_ = 0, taken_ = 0;
    std::uint64_t receives_ = 0;
};

std::vector<std::uint8_t> requestFrame(std::uint8_t type, std::uint32_t address, Bytes payload = {}) {
    ClientMessage message = ClientMessage::of(type, std::move(payload));
    message.deviceAddress = address;
    return encodeFrame(message, Compression::Never);
}

// The first context word of a plain frame, which the reply echoes.
void setTag(std::vector<std::uint8_t>& frame, std::uint32_t tag) {
    for (int i = 0; i < 4; ++i) frame[kPrefix + 5 + i] = static_cast<std::uint8_t>(tag >> (8 * i));
}

void useDevice(BenchClient& client, std::uint32_t address) {
    client.send(encodeFrame(ClientMessage::of(kHello, helloPayload("bench", "guest", {5, 6, 0})), Compression::Never));
    client.next(kServerInfo);
    client.send(requestFrame(kUseDevice, address));
    Reply bound = client.next(kBindResult);
    if (bound.address != address || bound.result(0) != 1) {
        std::fprintf(stderr, "using device %u gave result %d\n", address, bound.result(0));
        std::exit(1);
    }
}

struct BulkFigure {
    double megabytesPerSecond = 0;
    std::uint64_t outOfOrder = 0;
    std::uint64_t heapCalls = 0;  // the daemon's, when counted
    std::string heapSizes;        // the sizes they asked for most, when counted
};

// MB/s of the same transfers as bulk requests, `depth` in flight.
BulkFigure serverBulk(BenchClient& client, std::uint32_t address, std::uint8_t endpoint, std::size_t size,
                      std::uint64_t total, int depth) {
    const bool in = endpoint & 0x80;
    const auto length = static_cast<std::uint32_t>(size);
    std::vector<std::uint8_t> frame =
        requestFrame(kBulk, address, bulkPayload(endpoint, 0, kUrbTypeBulk, length, in ? Bytes{} : Bytes(size, 0)));
    const std::uint64_t count = total / size;
    std::uint64_t sent = 0, answered = 0;
    BulkFigure figure;
    auto sendNext = [&] {
        setTag(frame, static_cast<std::uint32_t>(sent++));
        client.send(frame);
    };
    const auto start = Clock::now();
    for (int i = 0; i < depth && sent < count; ++i) sendNext();
    while (answered < count) {
        Reply reply = client.next(kBulkResult);
        if (reply.result(0) != static_cast<std::int32_t>(length) || reply.length != (in ? 4 + size : 4)) {
            std::fprintf(stderr, "bulk request on 0x%02x answered %d with %zu payload bytes\n", endpoint,
                         reply.result(0), reply.length);
            std::exit(1);
        }
        const std::uint8_t* data = reply.payload + 4;
        if (in && answered == 0 && std::any_of(data, data + size, [](std::uint8_t b) { return b != 0; })) {
            fail("the SourceSink gadget's zeros came back changed");
        }
        if (reply.tag != static_cast<std::uint32_t>(answered)) ++figure.outOfOrder;
        ++answered;
        if (sent < count) sendNext();
    }
    const std::chrono::duration<double> took = Clock::now() - start;
    figure.megabytesPerSecond = static_cast<double>(count * size) / took.count() / 1e6;
    return figure;
}

void checkDescriptor(const std::uint8_t* data, const std::vector<std::uint8_t>& expected) {
    if (!std::equal(expected.begin(), expected.begin() + 18, data)) fail("the device descriptor differs from sysfs");
}

// GET_DESCRIPTOR (device, 18 bytes) round trips through the usbfs ioctl. The
// check of each answer is part of the round trip on both sides.
Latency plainControl(int fd, int count, const std::vector<std::uint8_t>& expected) {
    std::uint8_t data[18];
    return timeRoundTrips(count, [&](int) {
        usbdevfs_ctrltransfer transfer{};
        transfer.bRequestType = 0x80;
        transfer.bRequest = 6;
        transfer.wValue = 0x0100;
        transfer.wLength = 18;
        transfer.timeout = 5000;
        transfer.data = data;
        if (::ioctl(fd, USBDEVFS_CONTROL, &transfer) != 18) die("USBDEVFS_CONTROL");
        checkDescriptor(data, expected);
    });
}

// The same as control requests, one at a time.
std::vector<std::uint8_t> controlFrame(std::uint32_t address) {
    return requestFrame(kControl, address, controlPayload(0, 0, kGetDeviceDescriptor));
}

Latency serverControl(BenchClient& client, std::uint32_t address, int count,
                          const std::vector<std::uint8_t>& expected) {
    std::vector<std::uint8_t> frame = controlFrame(address);
    return timeRoundTrips(count, [&](int i) {
        setTag(frame, static_cast<std::uint32_t>(i));
        client.send(frame);
        Reply reply = client.next(kControlResult);
        const bool setupEchoed = std::equal(kGetDeviceDescriptor.begin(), kGetDeviceDescriptor.end(), reply.payload);
        if (reply.tag != static_cast<std::uint32_t>(i) || reply.length != 16 + 18 || reply.result(8) != 0 ||
            reply.result(12) != 18 || !setupEchoed) {
            std::fprintf(stderr, "control request answered status %d, %d bytes\n", reply.result(8), reply.result(12));
            std::exit(1);
        }
        checkDescriptor(reply.payload + 16, expected);
    });
}

// One small bulk IN at a time: the round trip of the bulk path alone.
Latency plainBulkRoundTrip(int fd, int count) {
    std::uint8_t data[kSmallBulk];
    return timeRoundTrips(count, [&](int) {
        usbdevfs_urb urb{};
        urb.type = USBDEVFS_URB_TYPE_BULK;
        urb.endpoint = kIn;
        urb.buffer = data;
        urb.buffer_length = kSmallBulk;
        if (::ioctl(fd, USBDEVFS_SUBMITURB, &urb) != 0) die("USBDEVFS_SUBMITURB");
        usbdevfs_urb* reaped = nullptr;
        while (::ioctl(fd, USBDEVFS_REAPURB, &reaped) != 0) {
            if (errno != EINTR) die("USBDEVFS_REAPURB");
        }
        if (reaped != &urb || urb.status != 0 || urb.actual_length != kSmallBulk) fail("a small bulk URB failed");
    });
}

// One loopback TCP round trip of the daemon's sizes (a request frame out, its
// reply back, TCP_NODELAY both ways) between this process and a peer that
// answers without parsing: with the plain usbfs round trip, the floor for any
// server in user space. The peer is a thread of this process, or (ownProcess)
// a child process, as a server is: then every round trip passes between two
// processes, which costs an emulated guest far more than between two threads.
Latency loopbackTcpRoundTrip(std::size_t request, std::size_t reply, int count, bool ownProcess = false) {
    sockaddr_in address{};
    const int listener = loopbackListener(address, "loopback listener");
    auto exact = [](int fd, std::uint8_t* to, std::size_t size) {
        for (std::size_t got = 0; got < size;) {
            ssize_t n = ::recv(fd, to + got, size - got, 0);
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    };
    auto answer = [&] {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        setNoDelay(fd);
        std::vector<std::uint8_t> in(request), out(reply);
        while (exact(fd, in.data(), request)) {
            if (::send(fd, out.data(), reply, MSG_NOSIGNAL) != static_cast<ssize_t>(reply)) break;
        }
        ::close(fd);
    };
    std::thread peer;
    pid_t child = -1;
    if (ownProcess) {
        child = ::fork();
        if (child < 0) die("fork");
        if (child == 0) {
            answer();
            ::_exit(0);
        }
    } else {
        peer = std::thread(answer);
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) die("loopback connect");
    setNoDelay(fd);
    std::vector<std::uint8_t> out(request), in(reply);
    Latency latency = timeRoundTrips(count, [&](int) {
        if (::send(fd, out.data(), request, MSG_NOSIGNAL) != static_cast<ssize_t>(request) ||
            !exact(fd, in.data(), reply)) {
            fail("a loopback TCP round trip failed");
        }
    });
    ::close(fd);
    if (ownProcess) {
        ::waitpid(child, nullptr, 0);
    } else {
        peer.join();
    }
    ::close(listener);
    return latency;
}

std::vector<std::uint8_t> smallBulkFrame(std::uint32_t address) {
    return requestFrame(kBulk, address, bulkPayload(kIn, 0, kUrbTypeBulk, kSmallBulk));
}

// replyBytes: the size of a reply frame as it came (prefix, header and payload).
Latency serverBulkRoundTrip(BenchClient& client, std::uint32_t address, int count, std::size_t& replyBytes) {
    std::vector<std::uint8_t> frame = smallBulkFrame(address);
    return timeRoundTrips(count, [&](int i) {
        setTag(frame, static_cast<std::uint32_t>(i));
        client.send(frame);
        Reply reply = client.next(kBulkResult);
        replyBytes = kPrefix + kHeader + reply.length;
        if (reply.tag != static_cast<std::uint32_t>(i) || reply.result(0) != kSmallBulk) {
            fail("a small bulk request failed");
        }
    });
}

// Where the guest's one CPU went during a measurement: the daemon's threads
// (threads that ended in between count in
// its total only), this client, and idle time.
struct CpuSample {
    Clock::time_point at = Clock::now();
    double idle = 0;                           // seconds, all CPUs
    double daemon = 0;                         // seconds, the whole process
    std::map<std::string, double> threads;     // "tid name" -> seconds
    double self = 0;
    // Context switches: the whole guest's, the daemon's threads' (voluntary
    // and not, ended threads left out) and this process's.
    std::uint64_t switchesAll = 0, switchesDaemon = 0, switchesSelf = 0;
    // The daemon's heap allocations so far, when it runs with the counting
    // library preloaded (TAVLINK_HEAP_CALLS names the file it counts in).
    std::uint64_t heapCalls = 0;

    // The counting file: the count, then a table of each size asked for (plus
    // one, 0 marking a free entry) and how often.
    using HeapSizes = std::map<std::uint64_t, std::uint64_t>;
    struct HeapCounts {
        std::uint64_t calls = 0;
        HeapSizes sizes;
    };
    static HeapCounts heapCountsSoFar() {
        HeapCounts counts;
        const char* path = std::getenv("TAVLINK_HEAP_CALLS");
        std::FILE* file = path ? std::fopen(path, "rb") : nullptr;
        if (!file) return counts;
        if (std::fread(&counts.calls, sizeof(counts.calls), 1, file) == 1) {
            std::uint64_t entry[2];
            while (std::fread(entry, sizeof(entry), 1, file) == 1) {
                if (entry[0] != 0) counts.sizes[entry[0] - 1] = entry[1];
            }
        } else {
            counts.calls = 0;
        }
        std::fclose(file);
        return counts;
    }

    // "size x calls" of the sizes asked for most between the two tables.
    static std::string mostAskedFor(const HeapSizes& before, const HeapSizes& after) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> asked;
        for (const auto& [size, calls] : after) {
            auto earlier = before.find(size);
            const std::uint64_t more = calls - (earlier == before.end() ? 0 : earlier->second);
            if (more > 0) asked.emplace_back(more, size);
        }
        std::sort(asked.rbegin(), asked.rend());
        std::string text;
        for (std::size_t i = 0; i < asked.size() && i < 4; ++i) {
            text += (i ? ", " : "") + std::to_string(asked[i].second) + " B x" + std::to_string(asked[i].first);
        }
        return text.empty() ? "none" : text;
    }

    static std::uint64_t switchesOf(const std::string& statusPath) {
        std::ifstream status(statusPath);
        std::string line;
        std::uint64_t total = 0;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                total += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
            }
        }
        return total;
    }

    static std::uint64_t guestSwitches() {
        std::ifstream all("/proc/stat");
        std::string word;
        while (all >> word) {
            if (word == "ctxt" && all >> word) return std::strtoull(word.c_str(), nullptr, 10);
        }
        return 0;
    }

    static double ticks(const std::string& stat, int field) {  // field counted from 1 as in proc(5)
        std::istringstream rest(stat.substr(stat.rfind(')') + 2));
        std::string value;
        for (int i = 3; i <= field && rest >> value; ++i) {
        }
        return std::strtod(value.c_str(), nullptr) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

    static CpuSample take(int daemonPid) {
        CpuSample sample;
        std::ifstream all("/proc/stat");
        std::string cpu;
        double user, nice, system, idle, iowait;
        all >> cpu >> user >> nice >> system >> idle >> iowait;
        sample.idle = (idle + iowait) / static_cast<double>(::sysconf(_SC_CLK_TCK));
        sample.switchesAll = guestSwitches();
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        sample.switchesSelf = static_cast<std::uint64_t>(usage.ru_nvcsw + usage.ru_nivcsw);
        sample.self = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        if (daemonPid <= 0) return sample;
        sample.heapCalls = heapCountsSoFar().calls;
        const std::string base = "/proc/" + std::to_string(daemonPid);
        std::string stat = readFirstLine(base + "/stat");
        if (stat.empty()) return sample;
        sample.daemon = ticks(stat, 14) + ticks(stat, 15);
        if (DIR* tasks = ::opendir((base + "/task").c_str())) {
            while (dirent* entry = ::readdir(tasks)) {
                if (entry->d_name[0] == '.') continue;
                std::string task = readFirstLine(base + "/task/" + entry->d_name + "/stat");
                if (task.empty()) continue;
                const std::size_t open = task.find('('), close = task.rfind(')');
                const std::string key = std::string(entry->d_name) + " " + task.substr(open + 1, close - open - 1);
                sample.threads[key] = ticks(task, 14) + ticks(task, 15);
                sample.switchesDaemon += switchesOf(base + "/task/" + entry->d_name + "/status");
            }
            ::closedir(tasks);
        }
        return sample;
    }
};

void printCpu(const char* what, const CpuSample& before, const CpuSample& after) {
    const double elapsed = std::chrono::duration<double>(after.at - before.at).count();
    auto share = [elapsed](double seconds) { return 100.0 * seconds / elapsed; };
    std::printf("CPU during %s (%.1f s): idle %.0f%%, client %.0f%%, daemon %.0f%%", what, elapsed,
                share(after.idle - before.idle), share(after.self - before.self), share(after.daemon - before.daemon));
    double live = 0;
    std::vector<std::pair<double, std::string>> busiest;
    for (const auto& [key, seconds] : after.threads) {
        auto was = before.threads.find(key);
        const double used = seconds - (was == before.threads.end() ? 0 : was->second);
        live += used;
        if (used > 0) busiest.emplace_back(used, key);
    }
    std::sort(busiest.rbegin(), busiest.rend());
    std::printf(" (ended threads %.0f%%", share(after.daemon - before.daemon - live));
    for (std::size_t i = 0; i < busiest.size() && i < 6; ++i) {
        std::printf(", %s %.0f%%", busiest[i].second.c_str(), share(busiest[i].first));
    }
    std::printf(")\n");
}

// Context switches per transfer of a phase: what each hand-off between threads costs shows here.
void printSwitches(const char* what, const CpuSample& before, const CpuSample& after, std::uint64_t transfers) {
    const double count = static_cast<double>(std::max<std::uint64_t>(transfers, 1));
    std::printf("context switches per transfer during %s: guest %.2f, daemon %.2f, client %.2f\n", what,
                static_cast<double>(after.switchesAll - before.switchesAll) / count,
                static_cast<double>(after.switchesDaemon - before.switchesDaemon) / count,
                static_cast<double>(after.switchesSelf - before.switchesSelf) / count);
    if (std::getenv("TAVLINK_HEAP_CALLS")) {
        std::printf("heap allocations in the daemon per transfer during %s: %.3f\n", what,
                    static_cast<double>(after.heapCalls - before.heapCalls) / count);
    }
}

// With SERVER_BENCH_MARKS set, each bulk phase's start and end on the
// monotonic clock go to stderr ("mark WHO in|out SIZE START END"), so a
// profile taken on that clock (perf record -k mono) can be split by phase.
class PhaseMark {
public:
    PhaseMark(std::string who, bool in, std::size_t size)
        : on_(std::getenv("SERVER_BENCH_MARKS") != nullptr), who_(std::move(who)), in_(in), size_(size),
          start_(now()) {}
    ~PhaseMark() {
        if (on_) std::fprintf(stderr, "mark %s %s %zu %.6f %.6f\n", who_.c_str(), in_ ? "in" : "out", size_, start_, now());
    }
    PhaseMark(const PhaseMark&) = delete;
    PhaseMark& operator=(const PhaseMark&) = delete;

private:
    static double now() {
        timespec at{};
        ::clock_gettime(CLOCK_MONOTONIC, &at);
        return static_cast<double>(at.tv_sec) + static_cast<double>(at.tv_nsec) / 1e9;
    }
    bool on_;
    std::string who_;
    bool in_;
    std::size_t size_;
    double start_;
};

}  // namespace

// The plain loop's figures on one device node: bulk MB/s [IN, OUT][size], then the round trips.
struct PlainFigures {
    double bulk[2][3] = {};
    Latency control, bulkTrip;
};

constexpr std::size_t kSizes[] = {16384, 65536, 262144};

PlainFigures measurePlain(const std::string& name, std::uint64_t total, int roundTrips,
                          const std::vector<std::uint8_t>& descriptors, CpuSample* cpu = nullptr) {
    PlainFigures figures;
    int fd = tavlink::bench::claimPlainUsbfs(usbfsNodePath(name));
    if (cpu) cpu[0] = CpuSample::take(0);
    for (int s = 0; s < 3; ++s) {
        for (int d = 0; d < 2; ++d) {
            PhaseMark mark("plain-" + name, d == 0, kSizes[s]);
            figures.bulk[d][s] = tavlink::bench::plainUsbfsBulk(fd, d == 0 ? kIn : kOut, kSizes[s], total, kDepth);
        }
    }
    if (cpu) cpu[1] = CpuSample::take(0);
    figures.control = plainControl(fd, roundTrips, descriptors);
    figures.bulkTrip = plainBulkRoundTrip(fd, roundTrips);
    ::close(fd);
    reprobeInterfaces(name);
    return figures;
}

// Direct (the mean of the runs before and after) and USB/IP, as the daemon run reads them back.
struct UsbipFigures {
    PlainFigures direct, usbip;
};

void writeFigures(std::FILE* file, const PlainFigures& f) {
    for (const auto& row : f.bulk) std::fprintf(file, "%.3f %.3f %.3f\n", row[0], row[1], row[2]);
    std::fprintf(file, "%.3f %.3f %.3f %.3f\n", f.control.p50, f.control.p99, f.bulkTrip.p50, f.bulkTrip.p99);
}

bool readFigures(std::FILE* file, PlainFigures& f) {
    for (auto& row : f.bulk) {
        if (std::fscanf(file, "%lf %lf %lf", &row[0], &row[1], &row[2]) != 3) return false;
    }
    return std::fscanf(file, "%lf %lf %lf %lf", &f.control.p50, &f.control.p99, &f.bulkTrip.p50, &f.bulkTrip.p99) == 4;
}

int measureUsbip(int argc, char** argv) {
    const std::string out = argv[2];
    const std::string name = argc > 3 ? argv[3] : "3-1";
    const std::uint64_t total = (argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 32) << 20;
    const int roundTrips = argc > 5 ? std::atoi(argv[5]) : 1000;
    if (!tavlink::bench::usbipAvailable()) fail("no usbip-host / vhci-hcd in this kernel");
    const std::vector<std::uint8_t> descriptors = readFileBytes(sysfsDevice(name) + "/descriptors");
    if (descriptors.size() < 18 || roundTrips < 1) fail("no device descriptor in sysfs, or no round trips asked");
    const PlainFigures before = measurePlain(name, total, roundTrips, descriptors);
    tavlink::bench::UsbipLoopback loopback;
    const std::string twin = loopback.attach(name);
    std::printf("USB/IP: %s exported over a 127.0.0.1 TCP pair, attached as %s\n", name.c_str(), twin.c_str());
    std::fflush(stdout);
    UsbipFigures figures;
    figures.usbip = measurePlain(twin, total, roundTrips, descriptors);
    loopback.detach();
    const PlainFigures after = measurePlain(name, total, roundTrips, descriptors);
    for (int d = 0; d < 2; ++d) {
        for (int s = 0; s < 3; ++s) figures.direct.bulk[d][s] = (before.bulk[d][s] + after.bulk[d][s]) / 2;
    }
    auto mean = [](Latency a, Latency b) { return Latency{(a.p50 + b.p50) / 2, (a.p99 + b.p99) / 2}; };
    figures.direct.control = mean(before.control, after.control);
    figures.direct.bulkTrip = mean(before.bulkTrip, after.bulkTrip);
    std::printf("direct before / after USB/IP, bulk IN MB/s:");
    for (int s = 0; s < 3; ++s) std::printf(" %.1f / %.1f", before.bulk[0][s], after.bulk[0][s]);
    std::printf("\n");
    std::FILE* file = std::fopen(out.c_str(), "w");
    if (!file) die("USB/IP figures file");
    writeFigures(file, figures.direct);
    writeFigures(file, figures.usbip);
    std::fclose(file);
    return 0;
}

// The three side by side; each ratio is against the direct loop of its own run.
void printSideBySide(const UsbipFigures& usbip, const PlainFigures& direct, const double daemonBulk[2][3],
                     Latency daemonControl, Latency daemonBulkTrip) {
    std::printf("side by side          direct  USB/IP  daemon   USB/IP/direct  daemon/direct\n");
    const char* way[] = {"IN ", "OUT"};
    for (int d = 0; d < 2; ++d) {
        for (int s = 0; s < 3; ++s) {
            const double u = usbip.usbip.bulk[d][s] / usbip.direct.bulk[d][s];
            std::printf("bulk %s %3zu KiB MB/s %7.1f %7.1f %7.1f  %13.2f  %13.2f\n", way[d], kSizes[s] / 1024,
                        direct.bulk[d][s], usbip.usbip.bulk[d][s], daemonBulk[d][s], u,
                        daemonBulk[d][s] / direct.bulk[d][s]);
        }
    }
    auto trip = [](const char* what, Latency plain, Latency viaUsbip, Latency plainAround, Latency daemon) {
        std::printf("%-21s %7.0f %7.0f %7.0f  %12.2fx  %12.2fx\n", what, plain.p50, viaUsbip.p50, daemon.p50,
                    viaUsbip.p50 / plainAround.p50, daemon.p50 / plain.p50);
    };
    trip("control p50 µs", direct.control, usbip.usbip.control, usbip.direct.control, daemonControl);
    trip("bulk 512 B p50 µs", direct.bulkTrip, usbip.usbip.bulkTrip, usbip.direct.bulkTrip, daemonBulkTrip);
}

int main(int argc, char** argv) {
    if (argc > 2 && std::string(argv[1]) == "--usbip") return measureUsbip(argc, argv);
    const std::string name = argc > 1 ? argv[1] : "3-1";
    const std::uint64_t total = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 32) << 20;
    const auto port = static_cast<std::uint16_t>(argc > 3 ? std::atoi(argv[3]) : 7575);
    const int roundTrips = argc > 4 ? std::atoi(argv[4]) : 1000;
    const std::string pidFile = argc > 5 ? argv[5] : "/run/tavlinkd.pid";
    const std::string usbipFile = argc > 6 ? argv[6] : "";
    const std::string figuresFile = argc > 7 ? argv[7] : "";
    const int daemonPid = std::atoi(readFirstLine(pidFile).c_str());
    const std::uint32_t address = deviceAddressOf(name);
    const std::vector<std::uint8_t> descriptors = readFileBytes(sysfsDevice(name) + "/descriptors");
    if (descriptors.size() < 18 || roundTrips < 1) fail("no device descriptor in sysfs, or no round trips asked");
    utsname system{};
    ::uname(&system);
    std::printf("device %s (%s) at address %u, Linux %s %s, daemon on 127.0.0.1:%u\n", name.c_str(),
                readFirstLine(sysfsDevice(name) + "/product").c_str(), address, system.release, system.machine,
                port);
    std::printf("%d transfers in flight, %llu MiB each way and size; %d control round trips\n", kDepth,
                static_cast<unsigned long long>(total >> 20), roundTrips);
    std::fflush(stdout);
    const auto& sizes = kSizes;
    BulkFigure server[2][3];
    CpuSample plainCpu[2], cpu[4];
    Latency serverControlTrip, serverBulkTrip;
    std::size_t bulkReplyBytes = 0;
    const PlainFigures direct = measurePlain(name, total, roundTrips, descriptors, plainCpu);
    const auto& plain = direct.bulk;
    const Latency plainControlTrip = direct.control, plainBulkTrip = direct.bulkTrip;
    {
        BenchClient client;
        client.connect(port);
        useDevice(client, address);
        cpu[0] = CpuSample::take(daemonPid);
        for (int s = 0; s < 3; ++s) {
            for (int d = 0; d < 2; ++d) {
                PhaseMark mark("daemon", d == 0, sizes[s]);
                const CpuSample::HeapCounts before = CpuSample::heapCountsSoFar();
                server[d][s] = serverBulk(client, address, d == 0 ? kIn : kOut, sizes[s], total, kDepth);
                const CpuSample::HeapCounts after = CpuSample::heapCountsSoFar();
                server[d][s].heapCalls = after.calls - before.calls;
                server[d][s].heapSizes = CpuSample::mostAskedFor(before.sizes, after.sizes);
            }
        }
        cpu[1] = CpuSample::take(daemonPid);
        serverControlTrip = serverControl(client, address, roundTrips, descriptors);
        cpu[2] = CpuSample::take(daemonPid);
        serverBulkTrip = serverBulkRoundTrip(client, address, roundTrips, bulkReplyBytes);
        cpu[3] = CpuSample::take(daemonPid);
        client.send(requestFrame(kStopUsing, address));
    }

    std::printf("transfer     bulk IN MB/s: usbfs  server  ratio    bulk OUT MB/s: usbfs  server  ratio\n");
    std::uint64_t outOfOrder = 0;
    for (int s = 0; s < 3; ++s) {
        std::printf("%7zu B             %7.1f %7.1f  %5.2f                  %7.1f %7.1f  %5.2f\n", sizes[s],
                    plain[0][s], server[0][s].megabytesPerSecond, server[0][s].megabytesPerSecond / plain[0][s],
                    plain[1][s], server[1][s].megabytesPerSecond, server[1][s].megabytesPerSecond / plain[1][s]);
        outOfOrder += server[0][s].outOfOrder + server[1][s].outOfOrder;
    }
    if (std::getenv("TAVLINK_HEAP_CALLS")) {
        for (int s = 0; s < 3; ++s) {
            const double count = static_cast<double>(total / sizes[s]);
            std::printf("heap allocations in the daemon per transfer, bulk %zu KiB: IN %.3f, OUT %.3f\n",
                        sizes[s] / 1024, static_cast<double>(server[0][s].heapCalls) / count,
                        static_cast<double>(server[1][s].heapCalls) / count);
            std::printf("  sizes asked for most: IN %s; OUT %s\n", server[0][s].heapSizes.c_str(),
                        server[1][s].heapSizes.c_str());
        }
    }
    std::printf("round trip, µs                    usbfs p50   p99   server p50   p99   p50 ratio\n");
    auto trip = [](const char* what, Latency plain, Latency server) {
        std::printf("%-32s %9.0f %5.0f %12.0f %5.0f  %6.2f\n", what, plain.p50, plain.p99, server.p50, server.p99,
                    server.p50 / plain.p50);
    };
    trip("control GET_DESCRIPTOR (18 B)", plainControlTrip, serverControlTrip);
    trip("bulk IN, 512 B", plainBulkTrip, serverBulkTrip);
    // The daemon sits idle meanwhile; the TCP pair has the guest's CPU to itself.
    const Latency tcpControl = loopbackTcpRoundTrip(controlFrame(address).size(), kPrefix + kHeader + 16 + 18, roundTrips);
    const Latency tcpBulk = loopbackTcpRoundTrip(smallBulkFrame(address).size(), bulkReplyBytes, roundTrips);
    std::printf("floor, µs: plain usbfs p50 + loopback TCP p50     usbfs    TCP  floor   server p50  over the floor\n");
    auto floor = [](const char* what, Latency plain, Latency tcp, Latency server) {
        std::printf("%-44s %9.0f %6.0f %6.0f %12.0f  %6.2f\n", what, plain.p50, tcp.p50, plain.p50 + tcp.p50,
                    server.p50, server.p50 / (plain.p50 + tcp.p50));
    };
    floor("control GET_DESCRIPTOR (18 B)", plainControlTrip, tcpControl, serverControlTrip);
    floor("bulk IN, 512 B", plainBulkTrip, tcpBulk, serverBulkTrip);
    const Latency tcpControlApart =
        loopbackTcpRoundTrip(controlFrame(address).size(), kPrefix + kHeader + 16 + 18, roundTrips, true);
    const Latency tcpBulkApart = loopbackTcpRoundTrip(smallBulkFrame(address).size(), bulkReplyBytes, roundTrips, true);
    std::printf("the same, the TCP peer in a process of its own\n");
    floor("control GET_DESCRIPTOR (18 B)", plainControlTrip, tcpControlApart, serverControlTrip);
    floor("bulk IN, 512 B", plainBulkTrip, tcpBulkApart, serverBulkTrip);
    printCpu("plain usbfs bulk", plainCpu[0], plainCpu[1]);
    printCpu("bulk through the daemon", cpu[0], cpu[1]);
    printCpu("control round trips", cpu[1], cpu[2]);
    printCpu("bulk round trips", cpu[2], cpu[3]);
    std::uint64_t bulkTransfers = 0;
    for (std::size_t size : sizes) bulkTransfers += 2 * (total / size);
    printSwitches("bulk through the daemon", cpu[0], cpu[1], bulkTransfers);
    printSwitches("control round trips", cpu[1], cpu[2], static_cast<std::uint64_t>(roundTrips + kWarmUp));
    printSwitches("bulk round trips", cpu[2], cpu[3], static_cast<std::uint64_t>(roundTrips + kWarmUp));
    if (outOfOrder) std::printf("%llu bulk replies came out of order\n", static_cast<unsigned long long>(outOfOrder));
    PlainFigures daemon;
    for (int d = 0; d < 2; ++d) {
        for (int s = 0; s < 3; ++s) daemon.bulk[d][s] = server[d][s].megabytesPerSecond;
    }
    daemon.control = serverControlTrip;
    daemon.bulkTrip = serverBulkTrip;
    UsbipFigures usbip;
    std::FILE* file = usbipFile.empty() ? nullptr : std::fopen(usbipFile.c_str(), "r");
    if (file && readFigures(file, usbip.direct) && readFigures(file, usbip.usbip)) {
        printSideBySide(usbip, direct, daemon.bulk, serverControlTrip, serverBulkTrip);
    } else if (!usbipFile.empty()) {
        std::printf("no USB/IP figures in %s\n", usbipFile.c_str());
    }
    if (file) std::fclose(file);
    if (!figuresFile.empty()) {
        std::FILE* out = std::fopen(figuresFile.c_str(), "w");
        if (!out) die("figures file");
        writeFigures(out, direct);
        writeFigures(out, daemon);
        std::fprintf(out, "%.3f %.3f\n", tcpControl.p50, tcpBulk.p50);
        std::fprintf(out, "%.3f %.3f\n", tcpControlApart.p50, tcpBulkApart.p50);
        std::fclose(out);
    }
    return 0;
}
