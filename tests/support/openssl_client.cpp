/*
 * Runs openssl s_client as a child that talks over one end of a socketpair, and keeps the other
 * end for the test. The child's stderr goes to a file in the object's own temporary directory.
 * takeFd hands the socket out and wait reaps the child. If wait has not reaped it, the destructor
 * kills and reaps it.
 */
#include "tests/support/openssl_client.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace tavlink::test {

OpensslClient::OpensslClient(std::uint16_t port, std::vector<std::string> args) : errPath_(dir_.file("stderr")) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
    // The system's openssl.cnf must not change which versions the test asks for.
    std::vector<std::string> text{"/usr/bin/env", "OPENSSL_CONF=/dev/null", "openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-quiet"};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        // Both socketpair ends carry SOCK_CLOEXEC, so only these dup2 copies reach openssl. Exit
        // status 127 reports a failed exec.
        int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(ends[1], 0);
        ::dup2(ends[1], 1);
        if (err >= 0) ::dup2(err, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(ends[1]);
    fd_ = ends[0];
}

OpensslClient::~OpensslClient() {
    if (fd_ >= 0) ::close(fd_);
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

int OpensslClient::takeFd() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

int OpensslClient::wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0 && !reaped_) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            // A death by signal maps to 128 plus the signal number, as a shell reports it, so
            // SIGKILL gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

}  // namespace tavlink::test
