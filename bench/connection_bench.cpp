// Connection layer against raw TCP on loopback, in one run (or the phases
// named on the command line: latency upload download setup idle):
//  - echo round-trip latency (p50/p99) per request size, beside a raw TCP
//    ping-pong that moves the same number of bytes;
//  - large-message throughput client to server (plain frames and LZ4 frames),
//    beside raw TCP moving the same bytes;
//  - large-message throughput server to client, LZ4 on and off, on data that
//    compresses and data that does not;
//  - connection set-up (connect, hello, server info) latency;
//  - the same echo, throughput and set-up figures over TLS beside plain TCP
//    through the same server (phase "tls");
//  - resident memory, address space and threads added by 200 idle connections
//    (from 127.0.0.2 onwards, a few per address).
// The server runs in-process on 127.0.0.1 with a port of the system's choice.
// Every client says hello first, as the server requires of a link it keeps.
// Every client that sends in bulk reads its replies on a thread of its own, as
// a real client does, so neither side's socket buffer fills while the other
// waits.
#include <arpa/inet.h>
#include <lz4.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/latency.h"
#include "net/connection/connection_list.h"
#include "net/connection/connection_lookup.h"
#include "net/connection/connection_sending.h"
#include "net/connection/connection_removal.h"
#include "net/connection/connection_timer.h"
#include "net/connection/connection_owner.h"
#include "net/services/tcp_service.h"
#include "net/services/tls_service.h"
#include "runtime/config_store.h"
#include "runtime/heap_memory.h"
#include "runtime/logger.h"
#include "runtime/server_state.h"
#include "server/device_manager.h"
#include "server/requests/request_table.h"
#include "tests/support/process_figures.h"
#include "tests/support/test_certificates.h"
#include "tests/support/tls_client.h"

using namespace tavlink;
using tavlink::bench::Latency;
using tavlink::bench::percentiles;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::size_t kPrefix = 8;
constexpr std::size_t kHeader = 33;
constexpr std::size_t kEchoReplyFrame = kPrefix + kHeader;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }
double microsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

// `source` (host order) binds the client's end to another loopback address,
// so that more connections come up than one address may hold.
int connectTo(int port, std::uint32_t source = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    if (source) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(source);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) die("bind");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) die("connect");
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return fd;
}

void writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) die("send");
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void readAll(int fd, std::uint8_t* data, std::size_t size) {
    while (size) {
        ssize_t n = ::recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) die("recv");
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Random bytes: LZ4 cannot shrink them.
Bytes randomBytes(std::size_t size) {
    Bytes bytes(size);
    std::mt19937 random(1);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    return bytes;
}

// Bytes shaped like a file system's contents: text-like records with a
// counter and stretches of zeros; LZ4 shrinks them several times.
Bytes compressibleBytes(std::size_t size) {
    Bytes bytes(size, 0);
    std::mt19937 random(2);
    std::size_t at = 0;
    for (unsigned record = 0; at < size; ++record) {
        char line[96];
        int n = std::snprintf(line, sizeof(line), "record %08u key=%05u value=%08x flags=rw-r--r-- owner=root\n",
                              record, static_cast<unsigned>(random() % 100000), static_cast<unsigned>(random()));
        for (int i = 0; i < n && at < size; ++i) bytes[at++] = static_cast<std::uint8_t>(line[i]);
        if (record % 16 == 15) at += 512;
    }
    return bytes;
}

void putLe32(std::uint8_t* at, std::uint32_t value) { ProtocolMessage::writeLe32(at, value); }

// An uncompressed frame of that type carrying payload.
Bytes plainFrame(std::uint8_t type, const Bytes& payload) {
    Bytes frame(kPrefix + kHeader + payload.size(), 0);
    putLe32(frame.data() + 4, static_cast<std::uint32_t>(kHeader + payload.size()));
    frame[kPrefix] = type;
    putLe32(frame.data() + kPrefix + 29, static_cast<std::uint32_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), frame.begin() + kPrefix + kHeader);
    return frame;
}

// The same message as an LZ4 frame.
Bytes lz4Frame(const Bytes& plain) {
    const int size = static_cast<int>(plain.size() - kPrefix);
    Bytes frame(kPrefix + static_cast<std::size_t>(LZ4_compressBound(size)));
    int n = LZ4_compress_default(reinterpret_cast<const char*>(plain.data() + kPrefix),
                                 reinterpret_cast<char*>(frame.data() + kPrefix), size, LZ4_compressBound(size));
    if (n <= 0) die("LZ4_compress_default");
    putLe32(frame.data(), static_cast<std::uint32_t>(n));
    putLe32(frame.data() + 4, static_cast<std::uint32_t>(size));
    frame.resize(kPrefix + static_cast<std::size_t>(n));
    return frame;
}

// Reads one frame and decodes it as a client must; returns the message (header
// and payload).
Bytes readMessage(int fd, Bytes& scratch) {
    std::uint8_t sizes[kPrefix];
    readAll(fd, sizes, kPrefix);
    std::uint32_t compressed = ProtocolMessage::readLe32(sizes);
    std::uint32_t plain = ProtocolMessage::readLe32(sizes + 4);
    Bytes message(plain);
    if (!compressed) {
        readAll(fd, message.data(), plain);
        return message;
    }
    scratch.resize(compressed);
    readAll(fd, scratch.data(), compressed);
    int n = LZ4_decompress_safe(reinterpret_cast<const char*>(scratch.data()), reinterpret_cast<char*>(message.data()),
                                static_cast<int>(compressed), static_cast<int>(plain));
    if (n != static_cast<int>(plain)) die("LZ4_decompress_safe");
    return message;
}

// Reads messages until one of that type arrives (pings are skipped).
void readUntilType(int fd, std::uint8_t type, Bytes& scratch) {
    while (readMessage(fd, scratch)[0] != type) {
    }
}

// The hello every client sends first (the server drops a link that has not
// said hello within a few seconds).
Bytes helloFrame() {
    Bytes hello(131, 0);
    std::memcpy(hello.data(), "bench", 5);
    std::memcpy(hello.data() + 64, "bench-host", 10);
    hello[128] = 5;
    hello[129] = 6;
    return plainFrame(0, hello);
}

// Says hello and waits for the server info.
void sayHello(int fd) {
    static const Bytes frame = helloFrame();
    Bytes scratch;
    writeAll(fd, frame.data(), frame.size());
    readUntilType(fd, 1, scratch);
}

// A connected client that has said hello.
int helloClient(int port) {
    int fd = connectTo(port);
    sayHello(fd);
    return fd;
}

// A raw TCP peer: reads `request` bytes, answers `reply` bytes, until the
// stream ends.
class RawPeer {
public:
    RawPeer(std::size_t request, std::size_t reply) {
        int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener, 1) != 0)
            die("raw listen");
        socklen_t length = sizeof(address);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([listener, request, reply] {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            ::close(listener);
            int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
            Bytes in(request), out(reply, 0);
            while (true) {
                std::size_t got = 0;
                while (got < request) {
                    ssize_t n = ::recv(fd, in.data() + got, request - got, 0);
                    if (n <= 0) {
                        ::close(fd);
                        return;
                    }
                    got += static_cast<std::size_t>(n);
                }
                if (reply) writeAll(fd, out.data(), reply);
            }
        });
    }
    ~RawPeer() { thread_.join(); }
    int port() const { return port_; }

private:
    int port_ = 0;
    std::thread thread_;
};

constexpr int kWarmUp = 100;

Latency echoLatency(int port, std::size_t payload, int rounds) {
    int fd = helloClient(port);
    Bytes frame = plainFrame(2, randomBytes(payload)), scratch;
    std::vector<double> us;
    for (int i = 0; i < rounds + kWarmUp; ++i) {
        auto start = Clock::now();
        writeAll(fd, frame.data(), frame.size());
        readUntilType(fd, 17, scratch);
        if (i >= kWarmUp) us.push_back(microsSince(start));
    }
    ::close(fd);
    return percentiles(us);
}

Latency rawLatency(std::size_t request, std::size_t reply, int rounds) {
    RawPeer peer(request, reply);
    int fd = connectTo(peer.port());
    Bytes out(request, 1), in(reply);
    std::vector<double> us;
    for (int i = 0; i < rounds + kWarmUp; ++i) {
        auto start = Clock::now();
        writeAll(fd, out.data(), out.size());
        readAll(fd, in.data(), in.size());
        if (i >= kWarmUp) us.push_back(microsSince(start));
    }
    ::close(fd);
    return percentiles(us);
}

// Seconds to write `count` copies of `frame` while a reader thread takes
// `count` replies of `replySize` bytes (or messages of `replyType`).
double pushFrames(int fd, const Bytes& frame, int count, int replyType, std::size_t replySize) {
    auto start = Clock::now();
    std::thread reader([&] {
        Bytes scratch, reply(replySize);
        for (int i = 0; i < count; ++i) {
            if (replyType >= 0)
                readUntilType(fd, static_cast<std::uint8_t>(replyType), scratch);
            else
                readAll(fd, reply.data(), replySize);
        }
    });
    for (int i = 0; i < count; ++i) writeAll(fd, frame.data(), frame.size());
    reader.join();
    return secondsSince(start);
}

struct Rate {
    double payloadMBps;  // message bytes delivered per second
    double wireMBps;     // bytes on the socket per second
};

Rate clientToServer(int port, const Bytes& plain, const Bytes& frame, int count) {
    int fd = helloClient(port);
    double seconds = pushFrames(fd, frame, count, 17, 0);
    ::close(fd);
    return {static_cast<double>(plain.size() - kPrefix) * count / seconds / 1e6,
            static_cast<double>(frame.size()) * count / seconds / 1e6};
}

double rawClientToServer(std::size_t size, int count) {
    RawPeer peer(size, kEchoReplyFrame);
    int fd = connectTo(peer.port());
    Bytes frame(size, 1);
    double seconds = pushFrames(fd, frame, count, -1, kEchoReplyFrame);
    ::close(fd);
    return static_cast<double>(size) * count / seconds / 1e6;
}

// The connection that is not among `before` (connectionIds() taken before
// connecting): the one before it may still be on its way out, so counting
// them is not enough.
std::uint16_t newConnection(const std::vector<std::uint16_t>& before) {
    while (true) {
        for (std::uint16_t id : connectionIds())
            if (std::find(before.begin(), before.end(), id) == before.end()) return id;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::size_t queuedBytes(std::uint16_t id) {
    std::size_t queued = 0;
    withConnection(id,
                   [&](Connection& connection) { queued = connection.replyMemory->held(); });
    return queued;
}

// Echo replies (17) through the daemon's send path, never more than 8 MiB queued.
void sendEchoReplies(std::uint16_t id, const Bytes& payload, int count) {
    for (int i = 0; i < count; ++i) {
        while (queuedBytes(id) > (8u << 20)) std::this_thread::sleep_for(std::chrono::microseconds(50));
        auto message = ProtocolMessage::create(17, static_cast<std::uint32_t>(payload.size()));
        std::memcpy(message->payload(), payload.data(), payload.size());
        sendToConnection(id, std::move(message));
    }
}

// The server sends `count` messages carrying `payload` to a fresh client whose
// reader decodes every frame; the sender keeps at most a few MiB queued, well
// under the send backlog limit.
Rate serverToClient(int port, const Bytes& payload, int count) {
    const std::vector<std::uint16_t> before = connectionIds();
    int fd = helloClient(port);
    std::uint16_t id = newConnection(before);
    std::atomic<std::uint64_t> wire{0};
    auto start = Clock::now();
    std::thread reader([&] {
        Bytes scratch;
        for (int got = 0; got < count;) {
            std::uint8_t sizes[kPrefix];
            readAll(fd, sizes, kPrefix);
            std::uint32_t compressed = ProtocolMessage::readLe32(sizes);
            std::uint32_t plain = ProtocolMessage::readLe32(sizes + 4);
            Bytes message(plain);
            if (compressed) {
                scratch.resize(compressed);
                readAll(fd, scratch.data(), compressed);
                if (LZ4_decompress_safe(reinterpret_cast<const char*>(scratch.data()),
                                        reinterpret_cast<char*>(message.data()), static_cast<int>(compressed),
                                        static_cast<int>(plain)) != static_cast<int>(plain))
                    die("LZ4_decompress_safe");
            } else {
                readAll(fd, message.data(), plain);
            }
            wire.fetch_add(kPrefix + (compressed ? compressed : plain), std::memory_order_relaxed);
            if (message[0] == 17) ++got;
        }
    });
    sendEchoReplies(id, payload, count);
    reader.join();
    double seconds = secondsSince(start);
    ::close(fd);
    return {static_cast<double>(kHeader + payload.size()) * count / seconds / 1e6,
            static_cast<double>(wire.load()) / seconds / 1e6};
}

Latency connectionSetUp(int port, int rounds) {
    Bytes frame = helloFrame(), scratch;
    std::vector<double> us;
    for (int i = 0; i < rounds + kWarmUp / 10; ++i) {
        const std::vector<std::uint16_t> before = connectionIds();
        auto start = Clock::now();
        int fd = connectTo(port);
        writeAll(fd, frame.data(), frame.size());
        readUntilType(fd, 1, scratch);
        if (i >= kWarmUp / 10) us.push_back(microsSince(start));
        // Found while the link is up: once closed, the server may remove it first.
        const std::uint16_t id = newConnection(before);
        ::close(fd);
        disconnectClientSync(id, "bench");
    }
    return percentiles(us);
}

void waitForConnections(std::size_t count) {
    for (int i = 0; i < 6000 && connectionCount() < count; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (connectionCount() < count)
        std::fprintf(stderr, "only %zu of %zu connections came up\n", connectionCount(), count);
}

long statusField(const char* name) { return test::procStatusField(::getpid(), name); }

std::string cpuModel() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    }
    return "unknown CPU";
}

void printMachine() {
    utsname system{};
    ::uname(&system);
    std::printf("machine: %s, %u CPUs online, Linux %s %s\n", cpuModel().c_str(), std::thread::hardware_concurrency(),
                system.release, system.machine);
}

void latencyPhase(int port) {
    std::printf(
        "\necho round trip (us)            tavlinkd p50/p99      raw TCP "
        "p50/p99\n");
    for (std::size_t payload : {0, 1024, 16384, 65536}) {
        Latency ours = echoLatency(port, payload, 2000);
        Latency raw = rawLatency(kPrefix + kHeader + payload, kEchoReplyFrame, 2000);
        std::printf("  request payload %6zu B        %7.1f / %7.1f     %7.1f / %7.1f\n", payload, ours.p50, ours.p99,
                    raw.p50, raw.p99);
    }
}

Bytes prefix(const Bytes& bytes, std::size_t size) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(size));
}

void uploadPhase(int port, const Bytes& randomPayload, const Bytes& textPayload) {
    std::printf(
        "\nthroughput client to server (MB/s of messages, wire MB/s in "
        "brackets)\n");
    std::printf(
        "  message       plain frames   LZ4 frames (compressible data, "
        "ratio)   raw TCP    plain/raw  LZ4/raw\n");
    for (std::size_t payload : {65536, 1 << 20}) {
        int count = static_cast<int>((1024u << 20) / payload);
        Bytes plain = plainFrame(2, prefix(randomPayload, payload));
        Bytes textPlain = plainFrame(2, prefix(textPayload, payload)), textLz4 = lz4Frame(textPlain);
        Rate ours = clientToServer(port, plain, plain, count);
        Rate packed = clientToServer(port, textPlain, textLz4, count);
        double raw = rawClientToServer(plain.size(), count);
        std::printf(
            "  %7zu B      %8.0f       %8.0f [%5.0f] (%.1f:1)              "
            "   %8.0f     %6.2f    %6.2f\n",
            payload, ours.payloadMBps, packed.payloadMBps, packed.wireMBps,
            static_cast<double>(textPlain.size()) / static_cast<double>(textLz4.size()), raw,
            ours.payloadMBps / raw, packed.payloadMBps / raw);
    }
}

void downloadPhase(int port, const Bytes& randomPayload, const Bytes& textPayload) {
    std::printf(
        "\nthroughput server to client (MB/s of messages, wire MB/s in "
        "brackets)\n");
    std::printf(
        "  message       CompressionLimit     compressible data    "
        "random data\n");
    // The sender reads the limit when it starts, so each client sees the one set
    // before it connected.
    for (const char* limit : {"384", "2147483647"}) {
        setConfigProperty("CompressionLimit", std::string_view(limit));
        for (std::size_t payload : {65536, 1 << 20}) {
            int count = static_cast<int>((1024u << 20) / payload);
            Rate packed = serverToClient(port, prefix(textPayload, payload), count);
            Rate noise = serverToClient(port, prefix(randomPayload, payload), count);
            std::printf("  %7zu B      %-12s %8.0f [%5.0f]     %8.0f [%5.0f]\n", payload,
                        limit[0] == '3' ? "384 (LZ4)" : "max (no LZ4)", packed.payloadMBps, packed.wireMBps,
                        noise.payloadMBps, noise.wireMBps);
        }
    }
    setConfigProperty("CompressionLimit", std::nullopt);
}

void setUpPhase(int port) {
    Latency setUp = connectionSetUp(port, 500);
    std::printf(
        "\nconnection set-up (connect, hello, server info): p50 %.1f us, "
        "p99 %.1f us\n",
        setUp.p50, setUp.p99);
}

// A client link of either kind, so the TLS rows run the same code as the TCP
// ones beside them. Frames are plain (CompressionLimit is at its maximum).
struct TcpLink {
    explicit TcpLink(int port) : fd(connectTo(port)) {}
    ~TcpLink() { ::close(fd); }
    void write(const std::uint8_t* data, std::size_t size) { writeAll(fd, data, size); }
    void read(std::uint8_t* data, std::size_t size) { readAll(fd, data, size); }
    int fd;
};

struct TlsLink {
    explicit TlsLink(int port) {
        if (!client.connect(static_cast<std::uint16_t>(port))) die("TLS connect");
    }
    void write(const std::uint8_t* data, std::size_t size) {
        if (!client.writeAll(data, size)) die("TLS write");
    }
    void read(std::uint8_t* data, std::size_t size) {
        if (!client.readAll(data, size)) die("TLS read");
    }
    tavlink::test::TlsClient client;
};

template <typename Link>
std::uint8_t readPlainType(Link& link, Bytes& message) {
    std::uint8_t sizes[kPrefix];
    link.read(sizes, kPrefix);
    if (ProtocolMessage::readLe32(sizes) != 0) die("unexpected LZ4 frame");
    message.resize(ProtocolMessage::readLe32(sizes + 4));
    link.read(message.data(), message.size());
    return message[0];
}

template <typename Link>
void readUntilPlainType(Link& link, std::uint8_t type, Bytes& message) {
    while (readPlainType(link, message) != type) {
    }
}

template <typename Link>
void linkHello(Link& link) {
    static const Bytes frame = helloFrame();
    Bytes message;
    link.write(frame.data(), frame.size());
    readUntilPlainType(link, 1, message);
}

template <typename Link>
Latency linkEchoLatency(int port, std::size_t payload, int rounds) {
    Link link(port);
    linkHello(link);
    Bytes frame = plainFrame(2, randomBytes(payload)), message;
    std::vector<double> us;
    for (int i = 0; i < rounds + kWarmUp; ++i) {
        auto start = Clock::now();
        link.write(frame.data(), frame.size());
        readUntilPlainType(link, 17, message);
        if (i >= kWarmUp) us.push_back(microsSince(start));
    }
    return percentiles(us);
}

template <typename Link>
double linkUpload(int port, const Bytes& frame, int count) {
    Link link(port);
    linkHello(link);
    auto start = Clock::now();
    std::thread reader([&] {
        Bytes message;
        for (int i = 0; i < count; ++i) readUntilPlainType(link, 17, message);
    });
    for (int i = 0; i < count; ++i) link.write(frame.data(), frame.size());
    reader.join();
    return static_cast<double>(frame.size() - kPrefix) * count / secondsSince(start) / 1e6;
}

template <typename Link>
double linkDownload(int port, const Bytes& payload, int count) {
    const std::vector<std::uint16_t> before = connectionIds();
    Link link(port);
    linkHello(link);
    std::uint16_t id = newConnection(before);
    auto start = Clock::now();
    std::thread reader([&] {
        Bytes message;
        for (int got = 0; got < count;) got += readPlainType(link, message) == 17;
    });
    sendEchoReplies(id, payload, count);
    reader.join();
    return static_cast<double>(kHeader + payload.size()) * count / secondsSince(start) / 1e6;
}

template <typename Link>
Latency linkSetUp(int port, int rounds) {
    Bytes frame = helloFrame(), message;
    std::vector<double> us;
    for (int i = 0; i < rounds + kWarmUp / 10; ++i) {
        const std::vector<std::uint16_t> before = connectionIds();
        auto start = Clock::now();
        std::uint16_t id = 0;
        {
            Link link(port);
            link.write(frame.data(), frame.size());
            readUntilPlainType(link, 1, message);
            if (i >= kWarmUp / 10) us.push_back(microsSince(start));
            id = newConnection(before);
        }
        disconnectClientSync(id, "bench");
    }
    return percentiles(us);
}

void tlsPhase(int tcpPort, int tlsPort, const Bytes& randomPayload) {
    setConfigProperty("CompressionLimit", std::string_view("2147483647"));
    std::printf("\nTLS beside TCP through the same server (plain frames, random data)\n");
    std::printf("  echo round trip (us)          TCP p50/p99          TLS p50/p99      p50 ratio\n");
    for (std::size_t payload : {0, 1024, 16384, 65536}) {
        Latency tcp = linkEchoLatency<TcpLink>(tcpPort, payload, 2000);
        Latency tls = linkEchoLatency<TlsLink>(tlsPort, payload, 2000);
        std::printf("  request payload %6zu B   %7.1f / %7.1f   %7.1f / %7.1f     %.2f\n", payload, tcp.p50, tcp.p99,
                    tls.p50, tls.p99, tls.p50 / tcp.p50);
    }
    disconnectAllClients("bench phase end");
    std::printf("  MB/s of messages            TCP        TLS      ratio\n");
    for (std::size_t payload : {65536, 1 << 20}) {
        int count = static_cast<int>((512u << 20) / payload);
        Bytes frame = plainFrame(2, prefix(randomPayload, payload));
        double tcp = linkUpload<TcpLink>(tcpPort, frame, count);
        double tls = linkUpload<TlsLink>(tlsPort, frame, count);
        std::printf("  upload   %7zu B      %8.0f   %8.0f     %.2f\n", payload, tcp, tls, tls / tcp);
        tcp = linkDownload<TcpLink>(tcpPort, prefix(randomPayload, payload), count);
        tls = linkDownload<TlsLink>(tlsPort, prefix(randomPayload, payload), count);
        std::printf("  download %7zu B      %8.0f   %8.0f     %.2f\n", payload, tcp, tls, tls / tcp);
        disconnectAllClients("bench phase end");
    }
    Latency tcp = linkSetUp<TcpLink>(tcpPort, 300);
    Latency tls = linkSetUp<TlsLink>(tlsPort, 300);
    std::printf("  set-up (connect, handshake, hello, server info): TCP p50 %.0f / p99 %.0f us, TLS p50 %.0f / p99 %.0f us\n",
                tcp.p50, tcp.p99, tls.p50, tls.p99);
    setConfigProperty("CompressionLimit", std::nullopt);
}

// Few enough per source address to stay under the server's per-address limit.
constexpr std::size_t kIdleConnections = 200, kIdlePerAddress = 8;

void idlePhase(int port) {
    long rssBefore = statusField("VmRSS"), vmBefore = statusField("VmSize"), threadsBefore = statusField("Threads");
    std::vector<int> idle;
    for (std::size_t i = 0; i < kIdleConnections; ++i) {
        idle.push_back(connectTo(port, INADDR_LOOPBACK + 1 + static_cast<std::uint32_t>(i / kIdlePerAddress)));
        sayHello(idle.back());
    }
    waitForConnections(kIdleConnections);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long rssAfter = statusField("VmRSS"), vmAfter = statusField("VmSize"), threadsAfter = statusField("Threads");
    // Measured against what came up, in case the server refused some.
    const std::size_t up = connectionCount();
    const double each = up ? static_cast<double>(up) : 1.0;
    std::printf(
        "\n%zu idle connections (from %zu loopback addresses): +%ld kB resident (%.1f kB each), +%ld "
        "threads (%.1f each),\n",
        up, (kIdleConnections + kIdlePerAddress - 1) / kIdlePerAddress, rssAfter - rssBefore,
        (rssAfter - rssBefore) / each, threadsAfter - threadsBefore, (threadsAfter - threadsBefore) / each);
    std::printf(
        "  +%ld kB address space (%.0f kB each: thread stacks and the C "
        "library's per-thread heaps)\n",
        vmAfter - vmBefore, (vmAfter - vmBefore) / each);
    for (int fd : idle) ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    limitHeapRetention();  // as the daemon sets it at start-up
    auto wanted = [&](const char* phase) {
        if (argc < 2) return true;
        for (int i = 1; i < argc; ++i)
            if (std::strcmp(argv[i], phase) == 0) return true;
        return false;
    };
    FILE* quiet = std::fopen("/dev/null", "we");
    setLogStream(std::getenv("BENCH_LOG") ? stderr : quiet);
    char dir[] = "/tmp/tavlink-bench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    std::string config = std::string(dir) + "/config.ini";
    std::ofstream(config) << "NetworkInterface=127.0.0.1\nTCPPort=0\nSSLPort=0\nUseAVAHI=0\n";
    configStore().loadConfig(config.c_str(), false);
    // Idle clients send no keep-alives: the time-out must not remove them. The
    // server removes a connection only on time-out, so each phase removes its
    // own when done.
    runSettings().pingTimeout = 3600;
    fillHandlerTable();
    deviceManager().start();
    TcpService service;
    int port = 0;
    if (!service.init(&port)) return 1;
    service.start();
    printMachine();

    const Bytes randomPayload = randomBytes(1 << 20), textPayload = compressibleBytes(1 << 20);
    if (wanted("tls")) {
        tavlink::test::TestCertificates certificates;
        if (!certificates.ok()) return 1;
        serverState().sslCert = certificates.serverPem();
        TlsService tls;
        int tlsPort = 0;
        if (!tls.init(&tlsPort)) return 1;
        tls.start();
        tlsPhase(port, tlsPort, randomPayload);
        disconnectAllClients("bench phase end");
        tls.stop(true);
        serverState().sslCert.reset();
    }
    if (wanted("latency")) latencyPhase(port);
    disconnectAllClients("bench phase end");
    if (wanted("upload")) uploadPhase(port, randomPayload, textPayload);
    disconnectAllClients("bench phase end");
    if (wanted("download")) downloadPhase(port, randomPayload, textPayload);
    disconnectAllClients("bench phase end");
    if (wanted("setup")) setUpPhase(port);
    disconnectAllClients("bench phase end");
    // The earlier phases' time-out watchers notice within a second that their
    // connection is gone; they must not count against the idle connections.
    waitForConnectionWatchers();
    if (wanted("idle")) idlePhase(port);

    disconnectAllClients("bench end");
    service.stop(true);
    deviceManager().stopDeviceManager();
    waitForConnectionWatchers();
    setLogStream(nullptr);
    std::fclose(quiet);
    std::remove(config.c_str());
    ::rmdir(dir);
    return 0;
}
