#pragma once
// `openssl s_client` as a child process, its standard input and output one
// end of a socketpair: the other end carries the plain bytes of the TLS link
// (hand it to ProtocolClient::adopt). Its standard error is kept in a file.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tavlink::test {

class OpensslClient {
public:
    // args follow "openssl s_client -connect 127.0.0.1:<port> -quiet".
    OpensslClient(std::uint16_t port, std::vector<std::string> args);
    ~OpensslClient();  // kills the child when still running
    OpensslClient(const OpensslClient&) = delete;
    OpensslClient& operator=(const OpensslClient&) = delete;

    // The plain end of the link; the caller owns it from here on.
    int takeFd();
    // The exit status, or -1 when it did not end in time.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    std::string stderrText() const { return readFile(errPath_); }

private:
    TempDir dir_;
    std::string errPath_;
    pid_t pid_ = -1;
    int fd_ = -1;
    bool reaped_ = false;
};

}  // namespace tavlink::test
