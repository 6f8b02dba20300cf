/*
 * Speaks the daemon's framed message protocol over a TCP socket or an adopted descriptor. Sending
 * encodes a ClientMessage into a 33-byte header plus payload, adds an 8-byte length prefix, and
 * may LZ4-compress the body. Receiving reads into buffer_, and takeFrame cuts whole frames off its
 * front, so receive, receiveType and hello share one buffered stream. connect and adopt reset that
 * buffer and the end flag.
 */
#include "tests/support/protocol_client.h"

#include <arpa/inet.h>
#include <lz4.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "net/wire/message_types.h"
#include "tests/support/socket_address.h"

namespace tavlink::test {
namespace {

// The header is type (1 byte), reserved (4), five context words (20), deviceAddress (4) and
// payload length (4), which makes 33 bytes. The payload length sits at offset 29.
constexpr std::size_t kHeader = 33;
constexpr std::uint8_t kPingType = 12;

// Integers go on the wire little-endian, so 0x01020304 is sent as 04 03 02 01.
void putLe32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t getLe32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::vector<std::uint8_t> messageBytes(const ClientMessage& m) {
    std::vector<std::uint8_t> out;
    out.push_back(m.type);
    putLe32(out, m.reserved);
    for (std::uint32_t word : m.context) putLe32(out, word);
    putLe32(out, m.deviceAddress);
    putLe32(out, static_cast<std::uint32_t>(m.payload.size()));
    out.insert(out.end(), m.payload.begin(), m.payload.end());
    return out;
}

// Its only caller has already checked that size is at least kHeader. The payload is everything
// after the header.
ClientMessage parseMessage(const std::uint8_t* p, std::size_t size) {
    ClientMessage m;
    m.type = p[0];
    m.reserved = getLe32(p + 1);
    for (int i = 0; i < 5; ++i) m.context[i] = getLe32(p + 5 + 4 * i);
    m.deviceAddress = getLe32(p + 25);
    m.payload.assign(p + kHeader, p + size);
    return m;
}

}  // namespace

std::uint32_t ClientMessage::payloadU32(std::size_t offset) const {
    // Reading past the end of the payload gives 0 instead of failing.
    if (offset + 4 > payload.size()) return 0;
    return getLe32(payload.data() + offset);
}

std::string ClientMessage::payloadText(std::size_t offset, std::size_t size) const {
    std::string text;
    // Stops at the first zero byte, after size bytes, or at the payload's end, whichever comes
    // first.
    for (std::size_t i = offset; i < offset + size && i < payload.size() && payload[i] != 0; ++i) {
        text += static_cast<char>(payload[i]);
    }
    return text;
}

std::vector<std::uint8_t> lz4Block(const std::vector<std::uint8_t>& plain) {
    std::vector<std::uint8_t> out(LZ4_compressBound(static_cast<int>(plain.size())));
    int n = LZ4_compress_default(reinterpret_cast<const char*>(plain.data()), reinterpret_cast<char*>(out.data()),
                                 static_cast<int>(plain.size()), static_cast<int>(out.size()));
    // A failed compression leaves an empty block, which encodeFrame treats as not worth sending.
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

std::vector<std::uint8_t> encodeFrame(const ClientMessage& message, Compression compression) {
    std::vector<std::uint8_t> body = messageBytes(message);
    std::vector<std::uint8_t> frame;
    if (compression == Compression::Always) {
        std::vector<std::uint8_t> packed = lz4Block(body);
        // Compression is used only when it shrinks the body; otherwise the frame goes out plain,
        // even under Always.
        if (!packed.empty() && packed.size() < body.size()) {
            putLe32(frame, static_cast<std::uint32_t>(packed.size()));
            putLe32(frame, static_cast<std::uint32_t>(body.size()));
            frame.insert(frame.end(), packed.begin(), packed.end());
            return frame;
        }
    }
    putLe32(frame, 0);
    putLe32(frame, static_cast<std::uint32_t>(body.size()));
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

std::vector<std::uint8_t> helloPayload(const std::string& clientId, const std::string& host,
                                       std::array<std::uint8_t, 3> version) {
    // The payload is 131 bytes: clientId in 0..63, host in 64..127, then three version bytes. Each
    // name is cut to 64 bytes and zero-padded, so a 64-byte name has no terminating zero.
    std::vector<std::uint8_t> payload(131, 0);
    std::memcpy(payload.data(), clientId.data(), std::min<std::size_t>(clientId.size(), 64));
    std::memcpy(payload.data() + 64, host.data(), std::min<std::size_t>(host.size(), 64));
    payload[128] = version[0];
    payload[129] = version[1];
    payload[130] = version[2];
    return payload;
}

ProtocolClient::~ProtocolClient() { close(); }

bool ProtocolClient::connect(std::uint16_t port, const std::string& host, const std::string& source) {
    close();
    const std::optional<sockaddr_storage> address = socketAddress(host, port);
    if (!address) return false;
    const socklen_t length = socketAddressLength(*address);
    int fd = ::socket(address->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (!source.empty()) {
        const std::optional<sockaddr_storage> local = socketAddress(source);
        // The source must be of the destination's family, because bind reuses the destination's
        // address length.
        if (!local || local->ss_family != address->ss_family ||
            ::bind(fd, reinterpret_cast<const sockaddr*>(&*local), length) != 0) {
            ::close(fd);
            return false;
        }
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), length) != 0) {
        ::close(fd);
        return false;
    }
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    fd_ = fd;
    ended_ = false;
    buffer_.clear();
    return true;
}

void ProtocolClient::adopt(int fd) {
    close();
    fd_ = fd;
    ended_ = false;
    buffer_.clear();
}

bool ProtocolClient::sendRaw(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. After a
        // partial send, the loop continues from where it stopped.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void ProtocolClient::floodUntil(const std::vector<std::uint8_t>& bytes, std::chrono::steady_clock::time_point deadline) {
    std::size_t at = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd entry{fd_, POLLOUT, 0};
        // Polling 50 ms at a time lets the deadline end the loop even while the peer reads
        // nothing.
        if (::poll(&entry, 1, 50) != 1) continue;
        ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        // The offset wraps modulo the buffer size, so the stream is the bytes repeated back to
        // back with no gap after a partial send.
        if (n > 0) at = (at + static_cast<std::size_t>(n)) % bytes.size();
    }
}

bool ProtocolClient::send(const ClientMessage& message, Compression compression) {
    return sendRaw(encodeFrame(message, compression));
}

bool ProtocolClient::fill(Ms timeout) {
    if (fd_ < 0 || ended_) return false;
    pollfd entry{fd_, POLLIN, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
    if (ready <= 0) return false;
    std::uint8_t chunk[65536];
    // Each call does one recv of up to 64 KiB. EOF or any error other than EINTR marks the stream
    // as ended for good.
    ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (n <= 0) {
        if (n < 0 && errno == EINTR) return true;
        ended_ = true;
        return false;
    }
    buffer_.insert(buffer_.end(), chunk, chunk + n);
    return true;
}

std::optional<ClientMessage> ProtocolClient::takeFrame(bool& bad) {
    bad = false;
    if (buffer_.size() < 8) return std::nullopt;
    std::uint32_t compressed = getLe32(buffer_.data());
    std::uint32_t size = getLe32(buffer_.data() + 4);
    std::size_t body = compressed ? compressed : size;
    // When the compressed length is set, the body on the wire is that long, and size is its length
    // after decompression.
    if (buffer_.size() < 8 + body) return std::nullopt;
    std::vector<std::uint8_t> plain;
    if (compressed) {
        plain.resize(size);
        int n = LZ4_decompress_safe(reinterpret_cast<const char*>(buffer_.data() + 8),
                                    reinterpret_cast<char*>(plain.data()), static_cast<int>(compressed),
                                    static_cast<int>(size));
        if (n != static_cast<int>(size)) bad = true;
    } else {
        plain.assign(buffer_.begin() + 8, buffer_.begin() + 8 + size);
    }
    // The frame's bytes leave the buffer even when the frame turns out bad, so the next call
    // starts at the following frame.
    buffer_.erase(buffer_.begin(), buffer_.begin() + 8 + body);
    // The payload length in the header must match what the prefix leaves after the header; for
    // example, size 40 needs 7 at offset 29.
    if (bad || size < kHeader || getLe32(plain.data() + 29) != size - kHeader) {
        bad = true;
        return std::nullopt;
    }
    ClientMessage m = parseMessage(plain.data(), plain.size());
    m.compressed = compressed != 0;
    // Pings are counted here, whichever caller takes them.
    if (m.type == kPingType) ++pings_;
    return m;
}

std::optional<ClientMessage> ProtocolClient::receive(Ms timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        bool bad = false;
        if (auto m = takeFrame(bad)) return m;
        if (bad) return std::nullopt;
        auto left = std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now());
        // When fill times out, ends or fails, this returns only if the deadline has passed or the
        // stream has ended; otherwise it loops to try again.
        if (left.count() <= 0 || !fill(left)) {
            if (std::chrono::steady_clock::now() >= deadline || ended_ || fd_ < 0) return std::nullopt;
        }
    }
}

std::optional<ClientMessage> ProtocolClient::receiveType(std::uint8_t type, Ms timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        auto left = std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto m = receive(left);
        if (!m) return std::nullopt;
        if (m->type == type) return m;
    }
}

std::optional<ClientMessage> ProtocolClient::hello(const std::string& clientId, const std::string& host,
                                                   std::array<std::uint8_t, 3> version) {
    if (!send(ClientMessage::of(0, helloPayload(clientId, host, version)))) return std::nullopt;
    // Sends type 0 and waits for a type-1 answer, dropping other messages in the meantime.
    return receiveType(1);
}

bool ProtocolClient::waitForClose(Ms timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ended_) {
        auto left = std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        fill(left);
        // Incoming data is thrown away, because only the end of the stream matters here.
        buffer_.clear();
    }
    return true;
}

void ProtocolClient::abort() {
    if (fd_ < 0) return;
    // Linger on with zero time makes close reset the connection instead of closing it in order.
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    close();
}

void ProtocolClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::optional<std::chrono::duration<double, std::milli>> helloUntilAnswered(std::uint16_t port,
                                                                            const std::string& source,
                                                                            const std::vector<std::uint8_t>& hello,
                                                                            std::chrono::steady_clock::duration within) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now(), deadline = start + within;
    // Each try uses a fresh client and waits the remaining time for the server info. A failed try
    // sleeps 20 ms and starts over. The result is the time since the first try began.
    for (auto now = start; now < deadline; now = Clock::now()) {
        ProtocolClient client;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        if (client.connect(port, "127.0.0.1", source) && client.sendRaw(hello) &&
            client.receiveType(kMsgServerInfo, left))
            return Clock::now() - start;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

}  // namespace tavlink::test
