/*
 * Runs one background thread that pushes each client's upload through non-blocking sends chosen by
 * poll. Each upload is the largest frame less its last byte. The atomic sent_ counter is shared
 * with the test's thread, where stalled() reads it to tell when the server stops taking bytes; the
 * destructor stops and joins the thread.
 */
#include "tests/support/honest_uploads.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

#include "net/wire/message_types.h"
#include "runtime/limits.h"

namespace tavlink::test {

std::vector<std::uint8_t> startOfLargestFrame() {
    std::vector<std::uint8_t> bytes(8 + 64 * 1024, 0);
    // The body length goes little-endian into bytes 4 to 7; bytes 0 to 3 stay zero, and the body
    // opens with the echo type.
    for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<std::uint8_t>(kLargestFrameBody >> (8 * i));
    bytes[8] = kMsgEcho;
    return bytes;
}

HonestUploads::HonestUploads(std::vector<std::unique_ptr<ProtocolClient>> clients) : clients_(std::move(clients)) {
    thread_ = std::thread([this] { run(); });
}

HonestUploads::~HonestUploads() {
    stop_ = true;
    thread_.join();
}

bool HonestUploads::stalled(std::chrono::steady_clock::duration still,
                            std::chrono::steady_clock::duration within) const {
    const auto deadline = std::chrono::steady_clock::now() + within;
    // Returns true as soon as one sleep of `still` passes with the counter unchanged; the `within`
    // deadline is checked only between sleeps.
    for (std::size_t last = sent_.load(); std::chrono::steady_clock::now() < deadline; last = sent_.load()) {
        std::this_thread::sleep_for(still);
        if (sent_.load() == last) return true;
    }
    return false;
}

void HonestUploads::run() {
    const auto start = startOfLargestFrame();
    const std::vector<std::uint8_t> zeros(256 * 1024, 0);
    // One byte short, so the server never holds a complete frame.
    const std::size_t total = 8 + kLargestFrameBody - 1;
    std::vector<std::size_t> sent(clients_.size(), 0);
    std::vector<pollfd> entries(clients_.size());
    while (!stop_) {
        for (std::size_t i = 0; i < clients_.size(); ++i) {
            // A client that has sent everything gets fd -1, which poll skips.
            entries[i] = {sent[i] < total ? clients_[i]->fd() : -1, POLLOUT, 0};
        }
        if (::poll(entries.data(), entries.size(), 20) <= 0) continue;
        for (std::size_t i = 0; i < clients_.size(); ++i) {
            if (!(entries[i].revents & POLLOUT)) continue;
            const bool inPrefix = sent[i] < start.size();
            // Past the prefix the rest of the body is zeros, sent at most 256 KiB per call.
            const std::uint8_t* from = inPrefix ? start.data() + sent[i] : zeros.data();
            const std::size_t room = inPrefix ? start.size() - sent[i] : zeros.size();
            const ssize_t n = ::send(entries[i].fd, from, std::min(room, total - sent[i]), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0) continue;
            sent[i] += static_cast<std::size_t>(n);
            sent_.fetch_add(static_cast<std::size_t>(n));
        }
    }
}

}  // namespace tavlink::test
