#pragma once
// Clients that said hello and upload the largest body the protocol allows,
// all but its last byte, as fast as the server takes it: together they take
// the large-body budget and keep it.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/protocol_client.h"

namespace tavlink::test {

// An uncompressed echo frame's prefix declaring the largest body, and the
// first 64 KiB of that body: larger than any hello, so never one.
std::vector<std::uint8_t> startOfLargestFrame();

class HonestUploads {
public:
    explicit HonestUploads(std::vector<std::unique_ptr<ProtocolClient>> clients);
    ~HonestUploads();
    HonestUploads(const HonestUploads&) = delete;
    HonestUploads& operator=(const HonestUploads&) = delete;

    // True once no upload has moved for `still` (the server stopped reading them).
    bool stalled(std::chrono::steady_clock::duration still, std::chrono::steady_clock::duration within) const;
    std::size_t sent() const { return sent_.load(); }

private:
    void run();

    std::vector<std::unique_ptr<ProtocolClient>> clients_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> sent_{0};
    std::thread thread_;
};

}  // namespace tavlink::test
