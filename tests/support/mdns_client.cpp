/*
 * A small mDNS client for tests. It builds one-question DNS queries and parses whole DNS packets
 * into flat records. Its UDP socket is either bound to a local address for querying or joined to
 * the mDNS group for listening. waitFor() resends a query once a second and receives for up to 200
 * ms at a time, appending each parsed record to seen_ until a caller's predicate holds or the
 * timeout passes; ask() uses the predicate of one name and type.
 */
#include "tests/support/mdns_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>

namespace tavlink::test {
namespace {

constexpr std::uint16_t kMdnsPort = 5353;
constexpr const char* kMdnsGroup = "224.0.0.251";

// Big-endian reads over one packet that return false rather than read past its end; callers drop
// the whole packet on any false.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> packet) : packet_(packet) {}

    bool u16(std::size_t& at, std::uint16_t& value) const {
        if (at + 2 > packet_.size()) return false;
        value = static_cast<std::uint16_t>(packet_[at] << 8 | packet_[at + 1]);
        at += 2;
        return true;
    }
    bool u32(std::size_t& at, std::uint32_t& value) const {
        std::uint16_t high, low;
        if (!u16(at, high) || !u16(at, low)) return false;
        value = std::uint32_t{high} << 16 | low;
        return true;
    }
    // A possibly compressed name; at moves past its first appearance.
    bool name(std::size_t& at, std::string& out) const {
        out.clear();
        std::size_t cursor = at;
        bool jumped = false;
        // The 64-hop cap stops pointer loops, such as a pointer to itself, from running forever.
        for (int hops = 0; hops < 64; ++hops) {
            if (cursor >= packet_.size()) return false;
            std::uint8_t length = packet_[cursor];
            // Top two bits set mark a compression pointer whose offset is the low six bits of this
            // byte followed by the next byte: C0 0C points to offset 12.
            if ((length & 0xC0) == 0xC0) {
                if (cursor + 1 >= packet_.size()) return false;
                // Only the first pointer sets where parsing resumes, two bytes past it, whatever
                // the target holds.
                if (!jumped) at = cursor + 2;
                jumped = true;
                cursor = static_cast<std::size_t>((length & 0x3F) << 8 | packet_[cursor + 1]);
                continue;
            }
            if (length == 0) {
                if (!jumped) at = cursor + 1;
                return true;
            }
            if (cursor + 1 + length > packet_.size()) return false;
            if (!out.empty()) out += '.';
            out.append(reinterpret_cast<const char*>(packet_.data() + cursor + 1), length);
            cursor += 1 + length;
        }
        return false;
    }
    // Callers check that at plus length lies within the packet before asking.
    std::span<const std::uint8_t> bytes(std::size_t at, std::size_t length) const {
        return packet_.subspan(at, length);
    }
    std::size_t size() const { return packet_.size(); }

private:
    std::span<const std::uint8_t> packet_;
};

// Fills the record's fields for PTR (target), SRV (port and target; priority and weight are read
// and dropped) and TXT (its strings); any other type is accepted with no data read. Names in the
// data may point anywhere in the packet, so the reader spans the whole packet.
bool parseRecordData(const Reader& reader, std::size_t at, std::size_t length, DnsRecord& record) {
    std::size_t cursor = at;
    if (record.type == kDnsTypePtr) return reader.name(cursor, record.target);
    if (record.type == kDnsTypeSrv) {
        std::uint16_t priority, weight;
        return reader.u16(cursor, priority) && reader.u16(cursor, weight) && reader.u16(cursor, record.port) &&
               reader.name(cursor, record.target);
    }
    if (record.type == kDnsTypeTxt) {
        auto data = reader.bytes(at, length);
        // TXT data 05 hello 00 gives hello and an empty string; a length running past the data
        // rejects the packet.
        for (std::size_t i = 0; i < data.size();) {
            std::size_t textLength = data[i];
            if (i + 1 + textLength > data.size()) return false;
            record.texts.emplace_back(reinterpret_cast<const char*>(data.data() + i + 1), textLength);
            i += 1 + textLength;
        }
    }
    return true;
}

sockaddr_in groupAddress() {
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(kMdnsPort);
    inet_pton(AF_INET, kMdnsGroup, &group.sin_addr);
    return group;
}

}  // namespace

std::vector<std::uint8_t> buildDnsQuery(std::string_view name, std::uint16_t type) {
    // Flags stay zero: a standard query.
    std::vector<std::uint8_t> packet{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};  // id 0, one question
    std::size_t start = 0;
    // Labels split on dots, and empty ones from leading, doubled or trailing dots are skipped, so
    // a..b. encodes as 1 a 1 b 0; a label over 255 bytes has only the low eight bits of its length
    // written.
    while (start <= name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string_view::npos) dot = name.size();
        if (dot > start) {
            packet.push_back(static_cast<std::uint8_t>(dot - start));
            packet.insert(packet.end(), name.begin() + start, name.begin() + dot);
        }
        start = dot + 1;
    }
    packet.push_back(0);
    // The type goes big-endian, then class 1 with the top bit clear, so a multicast answer is
    // asked for.
    packet.push_back(static_cast<std::uint8_t>(type >> 8));
    packet.push_back(static_cast<std::uint8_t>(type));
    packet.push_back(0);
    packet.push_back(1);  // class IN
    return packet;
}

std::optional<std::vector<DnsRecord>> parseDnsRecords(std::span<const std::uint8_t> packet) {
    Reader reader(packet);
    // The id and flags are not checked, so a query parses as well as a response.
    std::size_t at = 4;
    std::uint16_t questions, answers, authorities, additionals;
    if (!reader.u16(at, questions) || !reader.u16(at, answers) || !reader.u16(at, authorities) ||
        !reader.u16(at, additionals)) {
        return std::nullopt;
    }
    std::string name;
    // Questions are only skipped, but their names must still parse to move at past them.
    for (unsigned i = 0; i < questions; ++i) {
        std::uint16_t type, klass;
        if (!reader.name(at, name) || !reader.u16(at, type) || !reader.u16(at, klass)) return std::nullopt;
    }
    std::vector<DnsRecord> records;
    // Answer, authority and additional records land in one list in packet order; which section
    // each came from is not kept.
    for (unsigned i = 0; i < unsigned{answers} + authorities + additionals; ++i) {
        DnsRecord record;
        std::uint16_t klass, length;
        if (!reader.name(at, record.name) || !reader.u16(at, record.type) || !reader.u16(at, klass) ||
            !reader.u32(at, record.ttl) || !reader.u16(at, length) || at + length > reader.size()) {
            return std::nullopt;
        }
        // at then moves by the declared length, however much the type's parser read.
        if (!parseRecordData(reader, at, length, record)) return std::nullopt;
        at += length;
        records.push_back(std::move(record));
    }
    return records;
}

bool sameDnsName(std::string_view a, std::string_view b) {
    // Case is ignored per ASCII byte; a trailing dot counts, so a.local. differs from a.local, and
    // parsed names never end in a dot.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

MdnsPeer MdnsPeer::querier(const std::string& localAddress) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Port 0 gives an ephemeral source port, so replies sent back to the query's source land on
    // this socket.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, localAddress.c_str(), &local.sin_addr);
    // The group is reached through the namespace's multicast route (user-mode
    // emulators lack IP_MULTICAST_IF).
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) fd.reset();
    // A failed bind resets the fd, and the peer is still returned.
    return MdnsPeer(std::move(fd));
}

MdnsPeer MdnsPeer::listener(const std::string& localAddress) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int on = 1;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kMdnsPort);
    ip_mreq membership{};
    inet_pton(AF_INET, kMdnsGroup, &membership.imr_multiaddr);
    inet_pton(AF_INET, localAddress.c_str(), &membership.imr_interface);
    // SO_REUSEADDR lets this socket share port 5353 with other sockets on the host; the group is
    // joined on the interface holding localAddress. Any failed step resets the fd.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0 ||
        ::setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) != 0) {
        fd.reset();
    }
    return MdnsPeer(std::move(fd));
}

void MdnsPeer::sendQuery(std::string_view name, std::uint16_t type) const {
    std::vector<std::uint8_t> packet = buildDnsQuery(name, type);
    sockaddr_in group = groupAddress();
    ::sendto(fd_.get(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof(group));
}

void MdnsPeer::receiveFor(Ms wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    std::vector<std::uint8_t> buffer(9000);
    // Returns after the first datagram that parses, so each call adds at most one packet's
    // records; empty or unparsable datagrams are dropped and the wait goes on to the deadline.
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
        pollfd entry{fd_.get(), POLLIN, 0};
        // One millisecond is added so rounding down cannot make poll return early: 0.4 ms left
        // becomes a 1 ms wait, not 0.
        int left = static_cast<int>(std::chrono::duration_cast<Ms>(deadline - now).count()) + 1;
        if (::poll(&entry, 1, left) <= 0) continue;
        ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n <= 0) continue;
        auto records = parseDnsRecords({buffer.data(), static_cast<std::size_t>(n)});
        if (!records) continue;
        for (auto& record : *records) {
            // Each record is stamped with its arrival time.
            record.receivedAt = std::chrono::steady_clock::now();
            seen_.push_back(std::move(record));
        }
        return;
    }
}

bool MdnsPeer::waitFor(const std::function<bool(const Records&)>& done, Ms timeout,
                       std::optional<std::pair<std::string, std::uint16_t>> query) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The first query goes out at once, then once a second while the predicate fails.
    auto nextQuery = std::chrono::steady_clock::now();
    // seen_ is never cleared here, so the predicate also sees records gathered by earlier calls.
    while (!done(seen_)) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        if (query && now >= nextQuery) {
            sendQuery(query->first, query->second);
            nextQuery = now + std::chrono::seconds(1);
        }
        // Capped at 200 ms so resends keep near their one-second pace, and at the time left so the
        // timeout holds.
        receiveFor(std::min(Ms(200), std::chrono::duration_cast<Ms>(deadline - now)));
    }
    return true;
}

std::optional<DnsRecord> MdnsPeer::ask(const std::string& name, std::uint16_t type, Ms timeout) {
    auto has = [&](const Records& records) { return !recordsOf(records, name, type).empty(); };
    if (!waitFor(has, timeout, std::make_pair(name, type))) return std::nullopt;
    // The first match in arrival order, which may be one seen before this call.
    return recordsOf(seen_, name, type).front();
}

// Copies each record of that type whose name matches ignoring case, in the given order.
std::vector<DnsRecord> recordsOf(const std::vector<DnsRecord>& records, std::string_view name, std::uint16_t type) {
    std::vector<DnsRecord> found;
    for (const auto& record : records) {
        if (record.type == type && sameDnsName(record.name, name)) found.push_back(record);
    }
    return found;
}

}  // namespace tavlink::test
