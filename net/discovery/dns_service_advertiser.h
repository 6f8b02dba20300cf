#pragma once
// Announces the server on the local network by DNS-SD: an embedded mDNS
// responder (IPv4 only) on a thread of its own registers one service, and is
// shut down and started again five seconds after a new IPv4 address appears,
// so that the announcement carries it.
#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include "runtime/thread.h"
#include "runtime/wake_event.h"

namespace tavlink {

inline constexpr std::size_t kInstanceNameMax = 127;
inline constexpr std::size_t kDnsLabelMax = 63;
inline constexpr std::size_t kServiceTypeMax = 31;
inline constexpr std::size_t kTxtStringMax = 255;

// The longest prefix of at most max bytes that does not split a UTF-8 character.
std::string_view cutAtUtf8Boundary(std::string_view text, std::size_t max);

// The instance name: the friendly name, with " (SSL)" under TLS, at most 127 bytes.
std::string instanceNameFor(std::string_view friendlyName, bool tls);
// The same from DNSFriendlyName.
std::string dnsServiceName(bool tls);
// "_ssl" directly in front of the configured type under TLS, at most 31 bytes.
std::string serviceTypeFor(std::string_view mdnsServiceName, bool tls);

struct DnsServiceSettings {
    std::string instanceName;  // from dnsServiceName
    bool tls = false;          // the clients' way in is TLS
    std::string txt;           // the one TXT string (the hardware id); empty: none
    int port = 0;              // the port the listener bound
};

class DnsServiceAdvertiser {
public:
    explicit DnsServiceAdvertiser(DnsServiceSettings settings);
    ~DnsServiceAdvertiser();  // stops
    DnsServiceAdvertiser(const DnsServiceAdvertiser&) = delete;
    DnsServiceAdvertiser& operator=(const DnsServiceAdvertiser&) = delete;

    // 0 or the pthread error number.
    int start();
    // Withdraws the service and joins; at once but for the responder's shut-down.
    void stop();

private:
    void mdnsThread();
    // False when the stop flag was set during the pause.
    bool pauseBeforeRestart();
    bool stopping() const { return stop_.load(std::memory_order_acquire); }

    DnsServiceSettings settings_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> restart_{false};
    // Signalled with either flag: the responder's loop and the pause before
    // a restart sleep on it beside their own timers.
    WakeEvent woken_;
    Thread thread_;
};

}  // namespace tavlink
