// Hostile load against the built daemon, run as a child in a network namespace
// of its own, with clients from many loopback source addresses (127.0.0.x):
//  - idle: 500 idle connections; threads and resident memory per connection,
//    and a fresh client's echo p50 beside the same client with none connected;
//  - flood: 2,200 clients connecting at once; accepted and refused counts,
//    peak threads and memory, and a connected client's echo p50 meanwhile;
//  - churn: 3,000 connect-and-close; peak threads, and threads once the
//    time-outs have passed beside the idle figure;
//  - frames: 100 clients each sending one 50 MiB frame; peak memory;
//  - shutdown: SIGTERM to exit with 500 connected clients.
// Needs root (namespaces) and tests enabled (it uses the tests' daemon
// helpers): scripts/build.sh build-bench -DTAVLINK_BENCH=ON.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/latency.h"
#include "tests/support/network_namespace.h"
#include "tests/support/protocol_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

using namespace tavlink;
using namespace std::chrono_literals;
using test::ClientMessage;
using test::ProtocolClient;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint8_t kEcho = 2, kEchoReply = 17;

long statusField(pid_t pid, const char* name) {
    std::istringstream lines(test::readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    const std::string key = std::string(name) + ":";
    while (std::getline(lines, line)) {
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    }
    return -1;
}
long threads(pid_t pid) { return statusField(pid, "Threads"); }
long rssKb(pid_t pid) { return statusField(pid, "VmRSS"); }
long peakRssKb(pid_t pid) { return statusField(pid, "VmHWM"); }

// Samples the daemon's thread count until stopped.
class PeakThreads {
public:
    explicit PeakThreads(pid_t pid) : pid_(pid), thread_([this] {
        while (!stop_) {
            long now = threads(pid_);
            if (now > peak_) peak_ = now;
            std::this_thread::sleep_for(5ms);
        }
    }) {}
    long finish() {
        stop_ = true;
        thread_.join();
        return peak_;
    }

private:
    pid_t pid_;
    std::atomic<bool> stop_{false};
    std::atomic<long> peak_{0};
    std::thread thread_;
};

std::string sourceAddress(int index) { return "127.0.0." + std::to_string(2 + index % 200); }

double echoMicros(ProtocolClient& client) {
    auto start = Clock::now();
    if (!client.send(ClientMessage::of(kEcho)) || !client.receiveType(kEchoReply, 30s)) return -1;
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double echoP50(ProtocolClient& client, int rounds = 300) {
    std::vector<double> samples;
    for (int i = 0; i < rounds; ++i) {
        double us = echoMicros(client);
        if (us >= 0) samples.push_back(us);
    }
    return samples.empty() ? -1 : bench::percentiles(samples).p50;
}

class Bench {
public:
    explicit Bench(test::Settings settings = {}) {
        test::DaemonSpec spec = test::TestServer::fixedHardwareId();
        spec.privateNetwork = true;
        settings.emplace_back("UseAVAHI", "0");
        server_ = std::make_unique<test::TestServer>(std::move(settings), std::move(spec));
        if (!server_->started()) {
            std::fprintf(stderr, "daemon did not start:\n%s\n", server_->log().c_str());
            std::exit(1);
        }
        network_ = std::make_unique<test::NetworkNamespace>(server_->process().pid());
        network_->shell("ip link set lo up");
    }
    pid_t pid() { return server_->process().pid(); }
    test::TestServer& server() { return *server_; }

    // Connects count clients (from count / perAddress addresses), on `workers` threads.
    std::vector<std::unique_ptr<ProtocolClient>> connect(int count, int perAddress, int workers = 8) {
        std::vector<std::unique_ptr<ProtocolClient>> clients(static_cast<std::size_t>(count));
        network_->run([&] {
            std::vector<std::thread> pool;
            for (int w = 0; w < workers; ++w) {
                pool.emplace_back([&, w] {
                    for (int i = w; i < count; i += workers) {
                        auto client = std::make_unique<ProtocolClient>();
                        if (client->connect(server_->port(), "127.0.0.1", sourceAddress(i / perAddress))) {
                            clients[static_cast<std::size_t>(i)] = std::move(client);
                        }
                    }
                });
            }
            for (auto& t : pool) t.join();
        });
        return clients;
    }
    std::unique_ptr<ProtocolClient> legitClient() {
        auto client = std::make_unique<ProtocolClient>();
        network_->run([&] { client->connect(server_->port(), "127.0.0.1", "127.0.0.250"); });
        return client;
    }
    void run(const std::function<void()>& fn) { network_->run(fn); }

private:
    std::unique_ptr<test::TestServer> server_;
    std::unique_ptr<test::NetworkNamespace> network_;
};

// Waits until the server has answered or refused each; counts the refused.
int countRefused(std::vector<std::unique_ptr<ProtocolClient>>& clients) {
    std::this_thread::sleep_for(2s);
    int refused = 0;
    for (auto& client : clients) {
        if (!client) {
            ++refused;
            continue;
        }
        pollfd entry{client->fd(), POLLIN, 0};
        if (::poll(&entry, 1, 0) == 1) {
            char byte;
            if (::recv(client->fd(), &byte, 1, MSG_PEEK) <= 0) ++refused;
        }
    }
    return refused;
}

void idleScenario() {
    Bench bench(test::Settings{{"PingTimeout", "600"}});
    auto legit = bench.legitClient();
    const double alone = echoP50(*legit);
    const long threadsBefore = threads(bench.pid()), rssBefore = rssKb(bench.pid());
    auto clients = bench.connect(500, 32);
    std::this_thread::sleep_for(1s);
    const long threadsAfter = threads(bench.pid()), rssAfter = rssKb(bench.pid());
    const double loaded = echoP50(*legit);
    std::printf("idle: 500 connections add %ld threads (%.1f each) and %ld kB resident (%.1f kB each)\n",
                threadsAfter - threadsBefore, (threadsAfter - threadsBefore) / 500.0, rssAfter - rssBefore,
                (rssAfter - rssBefore) / 500.0);
    std::printf("idle: echo p50 %.0f us alone, %.0f us with 500 idle connections (ratio %.2f)\n", alone, loaded,
                loaded / alone);
    clients.clear();
    auto start = Clock::now();
    clients = bench.connect(500, 32);
    std::this_thread::sleep_for(500ms);
    start = Clock::now();
    test::ExitInfo exit = bench.server().stop(120s);
    std::printf("shutdown: SIGTERM to exit with 500 connected clients: %.2f s (exit %d)\n",
                std::chrono::duration<double>(Clock::now() - start).count(), exit.status);
}

void floodScenario() {
    Bench bench(test::Settings{{"PingTimeout", "600"}});
    auto legit = bench.legitClient();
    const double alone = echoP50(*legit);
    PeakThreads peak(bench.pid());
    std::atomic<bool> flooding{true};
    std::vector<double> during;
    std::thread prober([&] {
        while (flooding) {
            double us = echoMicros(*legit);
            if (us >= 0) during.push_back(us);
        }
    });
    auto clients = bench.connect(2200, 22, 16);
    int refused = countRefused(clients);
    flooding = false;
    prober.join();
    long peakThreads = peak.finish();
    std::printf("flood: 2200 clients from 100 addresses: %d accepted, %d refused; peak %ld threads, peak %ld kB "
                "resident\n",
                2200 - refused, refused, peakThreads, peakRssKb(bench.pid()));
    if (!during.empty()) {
        double p50 = bench::percentiles(during).p50;
        std::printf("flood: echo p50 %.0f us alone, %.0f us during the flood (ratio %.2f)\n", alone, p50, p50 / alone);
    }
    clients.clear();
    bench.server().stop(120s);
}

void churnScenario() {
    Bench bench(test::Settings{{"PingInterval", "1"}, {"PingTimeout", "2"}});
    auto legit = bench.legitClient();
    echoP50(*legit, 10);
    std::atomic<bool> done{false};
    std::thread answering([&] {  // answers pings so it outlives the churn
        while (!done) {
            if (legit->receiveType(12, 200ms)) legit->send(ClientMessage::of(kEcho));
        }
    });
    const long idle = threads(bench.pid());
    PeakThreads peak(bench.pid());
    bench.run([&] {
        std::vector<std::thread> pool;
        for (int w = 0; w < 8; ++w) {
            pool.emplace_back([&, w] {
                for (int i = 0; i < 375; ++i) {
                    ProtocolClient client;
                    if (client.connect(bench.server().port(), "127.0.0.1", sourceAddress(w * 10 + i % 10))) {
                        client.close();
                    }
                }
            });
        }
        for (auto& t : pool) t.join();
    });
    long peakThreads = peak.finish();
    auto start = Clock::now();
    while (threads(bench.pid()) > idle && Clock::now() - start < 60s) std::this_thread::sleep_for(50ms);
    std::printf("churn: 3000 connect-and-close: peak %ld threads (idle %ld); %ld threads %.1f s after it stopped\n",
                peakThreads, idle, threads(bench.pid()), std::chrono::duration<double>(Clock::now() - start).count());
    done = true;
    answering.join();
    bench.server().stop(120s);
}

void framesScenario() {
    Bench bench(test::Settings{{"PingTimeout", "600"}});
    const long before = rssKb(bench.pid());
    const std::vector<std::uint8_t> frame =
        test::encodeFrame(ClientMessage::of(kEcho, std::vector<std::uint8_t>((50u << 20) - 33, 0x5a)), test::Compression::Never);
    auto clients = bench.connect(100, 20);
    auto start = Clock::now();
    std::atomic<int> answered{0};
    std::vector<std::thread> pool;
    for (auto& client : clients) {
        if (!client) continue;
        pool.emplace_back([&, c = client.get()] {
            std::thread reader([&] {
                if (c->receiveType(kEchoReply, 180s)) ++answered;
            });
            c->sendRaw(frame);
            reader.join();
        });
    }
    for (auto& t : pool) t.join();
    std::printf("frames: 100 clients x 50 MiB frame: %d answered in %.1f s; resident %ld kB before, peak %ld kB\n",
                answered.load(), std::chrono::duration<double>(Clock::now() - start).count(), before,
                peakRssKb(bench.pid()));
    clients.clear();
    bench.server().stop(120s);
}

}  // namespace

int main(int argc, char** argv) {
    if (geteuid() != 0) {
        std::fprintf(stderr, "needs root (network namespaces)\n");
        return 1;
    }
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    std::vector<std::string> phases(argv + 1, argv + argc);
    auto want = [&](const char* name) {
        return phases.empty() || std::find(phases.begin(), phases.end(), name) != phases.end();
    };
    if (want("idle")) idleScenario();
    if (want("flood")) floodScenario();
    if (want("churn")) churnScenario();
    if (want("frames")) framesScenario();
    return 0;
}
