#pragma once
// A small mDNS peer for tests: sends one-shot (legacy unicast) queries to the
// mDNS group and listens on the group for announcements and goodbyes. Its
// sockets stay in the network namespace they were made in, whichever thread
// uses them later.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/unique_fd.h"

namespace tavlink::test {

inline constexpr std::uint16_t kDnsTypeA = 1;
inline constexpr std::uint16_t kDnsTypePtr = 12;
inline constexpr std::uint16_t kDnsTypeTxt = 16;
inline constexpr std::uint16_t kDnsTypeSrv = 33;

struct DnsRecord {
    std::string name;  // dotted, without the final dot
    std::uint16_t type = 0;
    std::uint32_t ttl = 0;
    std::string target;              // PTR and SRV
    std::uint16_t port = 0;          // SRV
    std::vector<std::string> texts;  // TXT
    std::chrono::steady_clock::time_point receivedAt;
};

std::vector<std::uint8_t> buildDnsQuery(std::string_view name, std::uint16_t type);
// Every record of every section; none when the packet is malformed.
std::optional<std::vector<DnsRecord>> parseDnsRecords(std::span<const std::uint8_t> packet);

// DNS names compare without regard to ASCII case.
bool sameDnsName(std::string_view a, std::string_view b);

// Records of that name and type among records.
std::vector<DnsRecord> recordsOf(const std::vector<DnsRecord>& records, std::string_view name, std::uint16_t type);

class MdnsPeer {
public:
    using Records = std::vector<DnsRecord>;
    using Ms = std::chrono::milliseconds;

    // Queries from localAddress:ephemeral, answered by unicast; the namespace needs a route to the group.
    static MdnsPeer querier(const std::string& localAddress);
    // Member of the mDNS group on the interface of localAddress, on port 5353.
    static MdnsPeer listener(const std::string& localAddress);

    bool valid() const { return fd_.valid(); }
    void sendQuery(std::string_view name, std::uint16_t type) const;
    // Receives until done(all records so far) holds or the timeout passes; a
    // querier sends the query again every second. The records stay in seen().
    bool waitFor(const std::function<bool(const Records&)>& done, Ms timeout,
                 std::optional<std::pair<std::string, std::uint16_t>> query = std::nullopt);
    const Records& seen() const { return seen_; }
    // A querier asks until a record of that name and type came; the first one.
    std::optional<DnsRecord> ask(const std::string& name, std::uint16_t type, Ms timeout = Ms(30000));

private:
    explicit MdnsPeer(UniqueFd fd) : fd_(std::move(fd)) {}
    void receiveFor(Ms wait);

    UniqueFd fd_;
    Records seen_;
};

}  // namespace tavlink::test
