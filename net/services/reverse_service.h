#pragma once
// The reverse connectors: "TCP Reverse Service" connects with plain TCP to
// the entries of ReverseClients, "TCP SSL Reverse Service" to those of
// SSLReverseClients and then runs TLS as the server. A pass over the list
// skips entries that already have a live connection; passes repeat every
// ReverseClientsRetryPeriod seconds.
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/services/network_service.h"
#include "net/admission/pending_handshakes.h"
#include "net/connection/connection_creation.h"
#include "net/transport/tls_server_config.h"

namespace tavlink {

struct ReverseClientEntry {
    std::string host;
    std::string port;
};

inline constexpr std::size_t kReverseHostLimit = 255;
inline constexpr std::size_t kReversePortLimit = 31;

// Entries separated by ","; empty ones skipped; split at the last ":" (none:
// the default port). Entries past the host or port limits are left out with a warning.
std::vector<ReverseClientEntry> parseReverseClients(std::string_view list, int defaultPort);

// 1 when connected within 4 seconds, 0 otherwise; gives up early when stop()
// turns true. The socket is blocking again on success.
int connectWithTimeout(int fd, const sockaddr* address, socklen_t length, const std::function<bool()>& stop = {});

class ReverseService final : public NetworkService {
public:
    explicit ReverseService(bool tls) : NetworkService(tls ? "TCP SSL Reverse Service" : "TCP Reverse Service"), tls_(tls) {}
    ~ReverseService() override;

    int init(int* boundPort) override;
    void start() override;
    void stop(bool byShutdown) override;
    void cleanup() override { config_.reset(); }

private:
    void reverseClientsThread();
    void pauseBetweenPasses(int seconds);
    // One pass over the list, checking the stop request between entries.
    void connectReverseClients(std::string_view list);
    void connectEntry(const ReverseClientEntry& entry);

    bool tls_;
    std::shared_ptr<TlsServerConfig> config_;
    // The TLS kind's handshakes, so one silent client does not hold up the pass.
    PendingHandshakes handshakes_{connectionIntake()};
};

}  // namespace tavlink
