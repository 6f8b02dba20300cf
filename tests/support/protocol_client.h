#pragma once
// A small client of the daemon's protocol for end-to-end tests: frames
// messages (compressed or not), reads frames back with time-outs. Written
// independently of the server's framing code so the two check each other.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavlink::test {

struct ClientMessage {
    std::uint8_t type = 0;
    std::uint32_t reserved = 0;
    std::array<std::uint32_t, 5> context{};
    std::uint32_t deviceAddress = 0;
    std::vector<std::uint8_t> payload;
    bool compressed = false;  // how it travelled, for received messages

    static ClientMessage of(std::uint8_t type, std::vector<std::uint8_t> payload = {}) {
        ClientMessage m;
        m.type = type;
        m.payload = std::move(payload);
        return m;
    }
    std::uint32_t payloadU32(std::size_t offset) const;
    std::string payloadText(std::size_t offset, std::size_t size) const;  // up to the first NUL
};

enum class Compression { Never, Always };

// One LZ4 block of the bytes; empty when LZ4 fails.
std::vector<std::uint8_t> lz4Block(const std::vector<std::uint8_t>& plain);
// The frame bytes of a message; Always falls back to plain when LZ4 cannot shrink it.
std::vector<std::uint8_t> encodeFrame(const ClientMessage& message, Compression compression);
// 131-byte hello payload.
std::vector<std::uint8_t> helloPayload(const std::string& clientId, const std::string& host,
                                       std::array<std::uint8_t, 3> version);

class ProtocolClient {
public:
    using Ms = std::chrono::milliseconds;

    ProtocolClient() = default;
    ~ProtocolClient();
    ProtocolClient(const ProtocolClient&) = delete;
    ProtocolClient& operator=(const ProtocolClient&) = delete;

    // source: the local address to connect from (any 127.0.0.x on lo), empty: the system's choice.
    bool connect(std::uint16_t port, const std::string& host = "127.0.0.1", const std::string& source = "");
    // Takes over a connected stream socket (one end of a socketpair, say).
    void adopt(int fd);
    bool send(const ClientMessage& message, Compression compression = Compression::Never);
    bool sendRaw(const std::vector<std::uint8_t>& bytes);
    // Sends the bytes again and again, as far as the socket takes them without waiting, until
    // the deadline; never reads.
    void floodUntil(const std::vector<std::uint8_t>& bytes, std::chrono::steady_clock::time_point deadline);
    // The next message; none on time-out, end of stream or an undecodable frame.
    std::optional<ClientMessage> receive(Ms timeout = Ms(10000));
    // The next message of that type, skipping others (pings among them).
    std::optional<ClientMessage> receiveType(std::uint8_t type, Ms timeout = Ms(10000));
    // Sends hello and waits for the server info.
    std::optional<ClientMessage> hello(const std::string& clientId = "client", const std::string& host = "host",
                                       std::array<std::uint8_t, 3> version = {5, 6, 0});
    // Reads and drops until the server ends the stream; false on time-out.
    bool waitForClose(Ms timeout = Ms(30000));
    // Ends with a reset instead of an orderly close.
    void abort();
    void close();
    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    std::size_t pingsSeen() const { return pings_; }

private:
    bool fill(Ms timeout);  // reads what is available into buffer_, waiting up to timeout
    std::optional<ClientMessage> takeFrame(bool& bad);

    int fd_ = -1;
    bool ended_ = false;
    std::vector<std::uint8_t> buffer_;
    std::size_t pings_ = 0;
};

// Connects from source and sends hello (a whole encoded frame), again every
// 20 ms while a full server refuses it, until the server info comes or within
// has passed: how long it took, nothing if it never came.
std::optional<std::chrono::duration<double, std::milli>> helloUntilAnswered(std::uint16_t port,
                                                                            const std::string& source,
                                                                            const std::vector<std::uint8_t>& hello,
                                                                            std::chrono::steady_clock::duration within);

}  // namespace tavlink::test
