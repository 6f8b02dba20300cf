#pragma once
#include <chrono>

#include "net/services/network_service.h"

namespace tavlink {

// "TCP Service": listens on TCPPort (all interfaces, or NetworkInterface) and
// hands every accepted socket to createConnection.
class TcpService final : public NetworkService {
public:
    TcpService() : NetworkService("TCP Service") {}
    ~TcpService() override;

    int init(int* boundPort) override { return tcpListen(boundPort); }
    void start() override;
    void stop(bool byShutdown) override;

    int tcpListen(int* boundPort);

private:
    void acceptThread();
    void closeListener();

    int listenFd_ = -1;
};

}  // namespace tavlink
