/*
 * Puts a TCP socket behind the Transport interface. Plain TCP needs no handshake, reads return
 * whatever has arrived, and the descriptor is held atomically so that close on one thread and
 * shutdown or interrupt on another see one value.
 */
#pragma once
#include <atomic>

#include "net/transport/transport.h"

namespace tavlink {

// A connected TCP socket, accepted by the listener or opened by a reverse connector.
class TcpTransport final : public Transport {
public:
    // Kind only selects the text that describe returns.
    enum class Kind { Accepted, Reverse };

    TcpTransport(int fd, Kind kind) : fd_(fd), kind_(kind) {}
    ~TcpTransport() override;

    int setNoDelay() override;
    void shutdown() override;
    int localAddress(sockaddr_storage* address, socklen_t* length) override;
    int handshake() override { return 1; }
    ssize_t read(void* buffer, std::size_t length) override;
    bool canReadAhead() const override { return true; }
    ssize_t readSome(void* buffer, std::size_t length) override;
    ssize_t write(const void* data, std::size_t length, bool more) override;
    bool canWriteNow() const override { return true; }
    ssize_t writeNow(const void* data, std::size_t length, bool more) override;
    void push() override;
    bool bytesWaiting() const override;
    bool waitReadable() override;
    void close() override;
    std::string describe() const override;
    void interrupt() override;

    int fd() const { return fd_.load(std::memory_order_acquire); }

private:
    // close swaps in -1 so the descriptor is closed once; later calls act on -1.
    std::atomic<int> fd_;
    Kind kind_;
};

}  // namespace tavlink
