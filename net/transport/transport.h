#pragma once
// The byte stream under one connection. Plain TCP, TLS over TCP and the
// Farlink peer link each provide one; the connection layer never knows which.
#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tavlink {

// The client certificate a link's peer presented, as its handshake found it.
struct PeerCertificate {
    bool presented = false;
    // Verified against the trusted authorities and not revoked.
    bool verified = false;
    // SHA-256 of the certificate as sent (DER), when presented.
    std::array<std::uint8_t, 32> fingerprint{};
};

class Transport {
public:
    virtual ~Transport() = default;

    // 0 on success.
    virtual int setNoDelay() = 0;
    // Orderly end of the link; afterwards a blocked or later read returns and
    // later writes fail. Never overlaps a write (the caller holds the write lock).
    virtual void shutdown() = 0;
    // 0 on success; the local address of the link.
    virtual int localAddress(sockaddr_storage* address, socklen_t* length) = 0;
    // Nonzero on success.
    virtual int handshake() = 0;
    // Bytes read (> 0), 0 at the end of the stream, < 0 on failure with errno set.
    virtual ssize_t read(void* buffer, std::size_t length) = 0;
    // Whether readSome may be asked for more than the frame being read: the
    // receiver then takes several frames, or a frame and the start of the
    // next, at once. Not where a frame must arrive in a unit of its own.
    virtual bool canReadAhead() const { return false; }
    // As read, but returns as soon as some bytes are there.
    virtual ssize_t readSome(void* buffer, std::size_t length) { return read(buffer, length); }
    // Whether each frame arrives as a unit of its own that reads must take
    // whole: its size prefix, then exactly the rest in one read. The unit is
    // in memory before the first read, so nothing is gained by pieces.
    virtual bool framesArriveWhole() const { return false; }
    // Bytes written (> 0); 0 or negative on failure. more: further messages are queued.
    virtual ssize_t write(const void* data, std::size_t length, bool more) = 0;
    // Whether writeNow can be used: a write that never waits for the peer.
    virtual bool canWriteNow() const { return false; }
    // Writes what fits without waiting: bytes written (0 when nothing fits),
    // < 0 on failure. Only where canWriteNow; same locking as write. more:
    // the link may hold the bytes back for what is written next.
    virtual ssize_t writeNow(const void*, std::size_t, bool /*more*/) { return 0; }
    // Sends at once what writes with more held back.
    virtual void push() {}
    // Whether bytes from the peer wait to be read; never blocks. Links
    // never closed to make room may keep the default.
    virtual bool bytesWaiting() const { return false; }
    // Blocks until a read would return at once (bytes, the end of the stream
    // or an interrupt) without taking anything, so the caller can count the
    // bytes as its own before they leave bytesWaiting; false when the link
    // cannot wait so (links that keep the default bytesWaiting may keep it).
    virtual bool waitReadable() { return false; }
    // Releases the link; the owner frees the object afterwards.
    virtual void close() = 0;
    // One line naming the kind of link.
    virtual std::string describe() const = 0;
    // What the completed handshake found of the peer's client certificate: a
    // verified one is the one proof of who the peer is that a link can give.
    // Plain links never have one.
    virtual PeerCertificate peerCertificate() const { return {}; }

    // Makes a blocked read or write return at the socket level, safe to call
    // while another thread is inside write: used before taking the write lock,
    // so a client that stopped reading cannot hold the remover up.
    virtual void interrupt() = 0;
};

// No-delay and the handshake of a fresh link; false (logged) when either failed.
bool prepareLink(Transport& transport);

}  // namespace tavlink
