// Hostile load against the built daemon, run as a child in a network namespace
// of its own, with clients from many loopback source addresses (127.0.0.x):
//  - idle: 500 idle connections; threads and resident memory per connection,
//    and a fresh client's echo p50 beside the same client with none connected;
//  - flood: 2,200 clients connecting at once; accepted and refused counts,
//    peak threads and memory, and a connected client's echo p50 meanwhile;
//  - churn: 3,000 connect-and-close; peak threads, and threads once the
//    time-outs have passed beside the idle figure;
//  - frames: 100 clients each sending one 50 MiB frame; peak memory;
//  - shutdown: SIGTERM to exit with 500 connected clients;
//  - nonreaders: clients that request echoes and never read; peak memory;
//  - halfclosed, slowbytes, prehello: connections that end their stream,
//    trickle bytes into a frame or never say hello, from one address and
//    from 16; whether a client from another address is served meanwhile;
//  - slowupload: a 3 MiB frame at 20 kB/s;
//  - stalled: SIGTERM to exit with 500 clients, non-readers and stalled
//    senders among them;
//  - pipelined: 64 clients whose dispatchers a hook keeps busy pipelining
//    16 KiB echoes for 2.5 s; peak memory, and fresh clients served;
//  - usedevice: a 1-second use-device flood from one client, then SIGTERM;
//  - passwords: 100,000 device passwords on one connection; memory added and
//    the slowest echo behind 10,000 of them;
//  - forwards: 24 forwards of 4 MiB to a client reading 4 MB a second;
//  - remoteexec: two remote commands with 40 MB of output each on one link;
//  - hookchurn: connect-and-close from 16 addresses with connect and
//    disconnect hooks set ("true", then "sleep 2"); an honest client's
//    connect and hello meanwhile, and the hook shells alive at once;
//  - loglines: 2,000 connect-and-close from one address; the lines and
//    bytes of log they wrote;
//  - evictchurn: 30 addresses each keeping 8 silent connections, reopened as
//    soon as closed, for 15 s; peak threads and descriptors, and how long an
//    honest client then takes to be answered;
//  - fullsources: 16 addresses holding 32 connections each after hello; how
//    long newcomers from three other addresses wait for their server info;
//  - burst: 6 addresses at once, each opening 24 connections that say hello
//    at once; how many are answered.
// With TAVLINK_BENCH_BASELINE naming another daemon binary, the last three
// run against it too (through TAVLINKD_UNDER_TEST), each beside this build's.
// So do the next three, several runs each (TAVLINK_BENCH_RUNS), each run this
// build's daemon then the baseline's, with medians, ranges and ratios at the end:
//  - pinned: 24 addresses x 8 connections reopened at once, each sending the
//    first 64 KiB of a frame of the largest body, while 20 newcomers from
//    other addresses say hello at once; their waits for the server info and
//    the pinning connections the server closed; again while honest clients'
//    uploads of largest bodies hold the whole large-body budget;
//  - equals: 512 addresses of one connection each that say hello and
//    reconnect as soon as closed, for 60 s, beside an honest client from one
//    more that reconnects whenever closed, in before them or coming once they
//    hold every slot; its time connected and reconnections, the flood's
//    connections closed, and the displacements logged;
//  - lanhosts: the daemon behind a veth pair with an address in a /64; hosts
//    of that /64 and link-local hosts (40 each, 4 connections each), hosts of
//    a routed /64 of another prefix, and one host of the server's /64 opening
//    33: the connections each kind got in.
//  - stopchurn: SIGTERM while clients reconnect from 7 addresses (each says
//    hello) and from 50 (half of them do), three runs of this build's daemon
//    beside three of the one TAVLINKD_UNDER_TEST names: the time to exit.
//  - echoflood: unread echoes from 7 addresses (224 connections); peak
//    resident against the receive and reply budgets, and resident memory
//    30 s after the last connection closed beside the idle figure;
//  - mixed: a mixed flood from 50 addresses (unread echoes, silent links,
//    slow bytes into frames, 50 MiB frames trickled, half-closed links,
//    device passwords, use-device for unknown addresses), then 30 s with no
//    connection, ten rounds; peak resident against the budgets' sum, and
//    resident memory 30 s after the first round and after the tenth.
//  - small: the mixed flood for 15 s from 20 addresses against a daemon born
//    in a cgroup of 256 MiB (and the one TAVLINK_BENCH_BASELINE names): peak
//    resident against that memory, whether the kernel killed it, and fresh
//    clients served meanwhile.
// Needs root (namespaces) and tests enabled (it uses the tests' daemon
// helpers): scripts/build.sh build-bench -DTAVLINK_BENCH=ON.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <functional>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/latency.h"
#include "net/memory/frame_body_budget.h"
#include "net/memory/receive_memory.h"
#include "net/memory/reply_memory.h"
#include "net/wire/admin_cipher.h"
#include "net/wire/message_types.h"
#include "net/wire/protocol_message.h"
#include "runtime/limits.h"
#include "runtime/unique_fd.h"
#include "tests/support/connection_churn.h"
#include "tests/support/honest_uploads.h"
#include "tests/support/memory_cgroup.h"
#include "tests/support/network_namespace.h"
#include "tests/support/openssl_client.h"
#include "tests/support/process_figures.h"
#include "tests/support/protocol_client.h"
#include "tests/support/socket_address.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"
#include "tests/support/test_server.h"

using namespace tavlink;
using namespace std::chrono_literals;
using test::ClientMessage;
using test::HonestUploads;
using test::ProtocolClient;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint8_t kEcho = 2, kEchoReply = 17;

using test::threadCount;
long rssKb(pid_t pid) { return test::procStatusField(pid, "VmRSS"); }
long peakRssKb(pid_t pid) { return test::procStatusField(pid, "VmHWM"); }

// Samples a figure of the daemon while the attack runs; finish() gives its highest.
class PeakSampler {
public:
    PeakSampler(std::function<long()> read, std::chrono::milliseconds every)
        : thread_([this, read = std::move(read), every] {
              while (!stop_) {
                  peak_ = std::max(peak_.load(), read());
                  std::this_thread::sleep_for(every);
              }
          }) {}
    long finish() {
        stop_ = true;
        thread_.join();
        return peak_;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> peak_{0};
    std::thread thread_;
};

struct PeakThreads : PeakSampler {
    explicit PeakThreads(pid_t pid) : PeakSampler([pid] { return threadCount(pid); }, 5ms) {}
};

// Resident memory now and then (VmHWM would keep start-up's).
struct PeakResident : PeakSampler {
    explicit PeakResident(pid_t pid) : PeakSampler([pid] { return rssKb(pid); }, 20ms) {}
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
    // program: the daemon to run; empty, this build's (or the one TAVLINKD_UNDER_TEST names).
    explicit Bench(test::Settings settings = {}, std::string program = {}) {
        test::DaemonSpec spec = test::TestServer::fixedHardwareId();
        spec.privateNetwork = true;
        spec.program = std::move(program);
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
    const test::NetworkNamespace& network() const { return *network_; }

    // Connects count clients (from count / perAddress addresses), on `workers`
    // threads; each says hello first unless asked not to.
    std::vector<std::unique_ptr<ProtocolClient>> connect(int count, int perAddress, int workers = 8,
                                                         bool hello = true, int firstAddress = 0) {
        std::vector<std::unique_ptr<ProtocolClient>> clients(static_cast<std::size_t>(count));
        network_->run([&] {
            std::vector<std::thread> pool;
            for (int w = 0; w < workers; ++w) {
                pool.emplace_back([&, w] {
                    for (int i = w; i < count; i += workers) {
                        auto client = std::make_unique<ProtocolClient>();
                        if (client->connect(server_->port(), "127.0.0.1",
                                            sourceAddress(firstAddress + i / perAddress)) &&
                            (!hello || client->hello())) {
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
        network_->run([&] {
            if (client->connect(server_->port(), "127.0.0.1", "127.0.0.250")) client->hello();
        });
        return client;
    }
    // A fresh client from an address no attack uses: connected, hello and an echo answered.
    bool freshClientServed() {
        auto client = legitClient();
        return client->connected() && client->send(ClientMessage::of(kEcho)) &&
               client->receiveType(kEchoReply, 10s).has_value();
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
    const long threadsBefore = threadCount(bench.pid()), rssBefore = rssKb(bench.pid());
    auto clients = bench.connect(500, 32);
    std::this_thread::sleep_for(1s);
    const long threadsAfter = threadCount(bench.pid()), rssAfter = rssKb(bench.pid());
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
    const long idle = threadCount(bench.pid());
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
    test::waitForThreadsAtMost(bench.pid(), idle, 60s);
    std::printf("churn: 3000 connect-and-close: peak %ld threads (idle %ld); %ld threads %.1f s after it stopped\n",
                peakThreads, idle, threadCount(bench.pid()), std::chrono::duration<double>(Clock::now() - start).count());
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


// True once the server has ended the stream; reads and drops what it sent.
bool serverEnded(ProtocolClient& client) {
    char chunk[4096];
    while (true) {
        pollfd entry{client.fd(), POLLIN, 0};
        if (::poll(&entry, 1, 0) != 1) return false;
        ssize_t n = ::recv(client.fd(), chunk, sizeof(chunk), 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
    }
}

// Fresh clients tried once every 250 ms while `attack` runs: how many were served.
struct Probe {
    int tried = 0, served = 0;
};
Probe probeWhile(Bench& bench, const std::function<void()>& attack) {
    std::atomic<bool> done{false};
    Probe probe;
    std::thread prober([&] {
        while (!done) {
            ++probe.tried;
            if (bench.freshClientServed()) ++probe.served;
            std::this_thread::sleep_for(250ms);
        }
    });
    attack();
    done = true;
    prober.join();
    return probe;
}

std::size_t countOpen(const std::vector<std::unique_ptr<ProtocolClient>>& clients) {
    return static_cast<std::size_t>(std::count_if(clients.begin(), clients.end(), [](const auto& c) { return c != nullptr; }));
}

void nonReadersScenario() {
    Bench bench(test::Settings{{"PingTimeout", "600"}});
    const long before = rssKb(bench.pid());
    auto clients = bench.connect(8, 8);
    const std::vector<std::uint8_t> echo = test::encodeFrame(ClientMessage::of(kEcho), test::Compression::Never);
    std::vector<std::uint8_t> batch;
    for (int i = 0; i < 20000; ++i) batch.insert(batch.end(), echo.begin(), echo.end());
    auto start = Clock::now();
    Probe probe = probeWhile(bench, [&] {
        std::vector<std::thread> pool;
        for (auto& client : clients) {
            if (!client) continue;
            pool.emplace_back([&, c = client.get()] {
                timeval limit{10, 0};
                ::setsockopt(c->fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
                for (std::size_t sent = 0; sent < (400u << 20) && c->sendRaw(batch); sent += batch.size()) {
                }
            });
        }
        for (auto& t : pool) t.join();
    });
    std::size_t closed = 0;
    for (auto& client : clients) closed += client && serverEnded(*client) ? 1 : 0;
    std::printf("nonreaders: 8 clients requesting echoes, never reading: %zu closed in %.1f s; resident %ld kB "
                "before, peak %ld kB; fresh clients served %d of %d\n",
                closed, std::chrono::duration<double>(Clock::now() - start).count(), before, peakRssKb(bench.pid()),
                probe.served, probe.tried);
    clients.clear();
    bench.server().stop(120s);
}

void halfClosedScenario(int addresses, int rounds) {
    Bench bench(test::Settings{{"PingTimeout", "60"}});
    auto start = Clock::now();
    std::vector<std::unique_ptr<ProtocolClient>> kept;
    int refused = 0;
    Probe probe = probeWhile(bench, [&] {
        for (int round = 0; round < rounds; ++round) {
            auto clients = bench.connect(addresses * 32, 32, addresses, true);
            for (auto& client : clients) {
                if (!client) {
                    ++refused;
                    continue;
                }
                ::shutdown(client->fd(), SHUT_WR);
                kept.push_back(std::move(client));
            }
        }
    });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(1s);
    std::size_t ended = 0;
    for (auto& client : kept) ended += serverEnded(*client) ? 1 : 0;
    std::printf("halfclosed: %d rounds of 32 connect, hello, shutdown(SHUT_WR) from %d address(es) in %.1f s: %zu "
                "taken, %d refused, %zu of them removed 1 s later; fresh clients served %d of %d, afterwards %s\n",
                rounds, addresses, seconds, kept.size(), refused, ended, probe.served, probe.tried,
                bench.freshClientServed() ? "served" : "refused");
    kept.clear();
    bench.server().stop(120s);
}

// Connections that trickle one byte every 3 s into a 60 KB frame, with or
// without hello first, from `addresses` addresses, 32 from each.
void slowBytesScenario(int addresses, bool hello) {
    Bench bench;
    auto clients = bench.connect(addresses * 32, 32, addresses, hello);
    const auto frame = test::encodeFrame(ClientMessage::of(kEcho, std::vector<std::uint8_t>(60000, 1)),
                                         test::Compression::Never);
    const std::size_t taken = countOpen(clients);
    for (auto& client : clients) {
        if (client) client->sendRaw(std::vector<std::uint8_t>(frame.begin(), frame.begin() + 9));
    }
    auto start = Clock::now();
    double allEndedAfter = -1;
    Probe probe = probeWhile(bench, [&] {
        while (Clock::now() - start < 60s) {
            std::size_t ended = 0;
            for (auto& client : clients) {
                if (!client) continue;
                if (serverEnded(*client) || !client->sendRaw({1})) ++ended;
            }
            if (ended == taken) {
                allEndedAfter = std::chrono::duration<double>(Clock::now() - start).count();
                break;
            }
            std::this_thread::sleep_for(3s);
        }
    });
    std::printf("slowbytes: %zu connections %s from %d address(es), one byte every 3 s into a 60 KB frame: %s; "
                "fresh clients served %d of %d\n",
                taken, hello ? "after hello" : "before hello", addresses,
                allEndedAfter < 0 ? std::string("still open after 60 s").c_str()
                                  : ("all ended after " + std::to_string(allEndedAfter).substr(0, 4) + " s").c_str(),
                probe.served, probe.tried);
    clients.clear();
    bench.server().stop(120s);
}

void preHelloScenario(int addresses) {
    Bench bench(test::Settings{{"PingTimeout", "60"}});
    const auto keepAlive = test::encodeFrame(ClientMessage::of(15), test::Compression::Never);
    auto start = Clock::now();
    std::vector<std::unique_ptr<ProtocolClient>> clients;
    double allEndedAfter = -1;
    std::size_t taken = 0;
    Probe probe = probeWhile(bench, [&] {
        clients = bench.connect(addresses * 32, 32, addresses, false);
        for (auto& client : clients) {
            if (client && (!client->sendRaw(keepAlive) || serverEnded(*client))) client.reset();
        }
        taken = countOpen(clients);
        while (Clock::now() - start < 30s) {
            std::size_t open = 0;
            for (auto& client : clients) {
                if (client && client->sendRaw(keepAlive) && !serverEnded(*client)) ++open;
            }
            if (open == 0) {
                allEndedAfter = std::chrono::duration<double>(Clock::now() - start).count();
                break;
            }
            std::this_thread::sleep_for(500ms);
        }
    });
    std::printf("prehello: %d connections from %d address(es) sending keep-alives, never hello: %zu taken, %s; "
                "fresh clients served %d of %d\n",
                addresses * 32, addresses, taken,
                allEndedAfter < 0 ? std::string("some still open after 30 s").c_str()
                                  : ("all ended after " + std::to_string(allEndedAfter).substr(0, 4) + " s").c_str(),
                probe.served, probe.tried);
    clients.clear();
    bench.server().stop(120s);
}

void slowUploadScenario() {
    Bench bench;
    auto client = bench.legitClient();
    const auto frame = test::encodeFrame(ClientMessage::of(kEcho, std::vector<std::uint8_t>(3u << 20, 7)),
                                         test::Compression::Never);
    // 20 kB/s for 20 s, over twice the default ping time-out, then the rest.
    std::size_t at = 0;
    bool dropped = false;
    const auto start = Clock::now();
    while (Clock::now() - start < 20s && !dropped) {
        dropped = !client->sendRaw(std::vector<std::uint8_t>(frame.begin() + static_cast<std::ptrdiff_t>(at),
                                                             frame.begin() + static_cast<std::ptrdiff_t>(at + 2000)));
        at += 2000;
        std::this_thread::sleep_for(100ms);
    }
    const bool answered =
        !dropped &&
        client->sendRaw(std::vector<std::uint8_t>(frame.begin() + static_cast<std::ptrdiff_t>(at), frame.end())) &&
        client->receiveType(kEchoReply, 30s).has_value();
    std::printf("slowupload: 3 MiB frame, its first %zu kB at 20 kB/s over 20 s (PingTimeout 9): %s\n", at / 1000,
                answered ? "answered" : "dropped");
    bench.server().stop(120s);
}

void stalledShutdownScenario() {
    Bench bench(test::Settings{{"PingTimeout", "600"}});
    auto clients = bench.connect(500, 32, 16);
    const auto echo = test::encodeFrame(ClientMessage::of(kEcho), test::Compression::Never);
    std::vector<std::uint8_t> batch;
    for (int i = 0; i < 20000; ++i) batch.insert(batch.end(), echo.begin(), echo.end());
    const auto big = test::encodeFrame(ClientMessage::of(kEcho, std::vector<std::uint8_t>(200000, 3)),
                                       test::Compression::Never);
    std::atomic<bool> stop{false};
    std::vector<std::thread> readersNot;
    int nonReaders = 0, stalled = 0;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        auto& client = clients[i];
        if (!client) continue;
        if (i % 16 == 1 && nonReaders < 30) {
            ++nonReaders;
            readersNot.emplace_back([&, c = client.get()] {
                timeval limit{0, 200000};
                ::setsockopt(c->fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
                for (int n = 0; n < 2 && !stop; ++n) c->sendRaw(batch);
            });
        } else if (i % 16 == 2 && stalled < 30) {
            ++stalled;
            client->sendRaw(std::vector<std::uint8_t>(big.begin(), big.begin() + 100000));
        }
    }
    std::this_thread::sleep_for(3s);
    const auto start = Clock::now();
    test::ExitInfo exit = bench.server().stop(120s);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    for (auto& t : readersNot) t.join();
    std::printf("stalled: SIGTERM to exit with %zu clients, %d of them non-readers and %d stalled senders: %.2f s "
                "(exit %d)\n",
                countOpen(clients), nonReaders, stalled, seconds, exit.status);
}


void pipelinedScenario() {
    Bench bench(test::Settings{{"PingTimeout", "600"}, {"OnDeviceUnignore", "sleep 4"}});
    const long before = rssKb(bench.pid());
    auto clients = bench.connect(64, 8);
    for (auto& client : clients) {
        if (client) client->send(ClientMessage::of(80, {'x', 0}));
    }
    const auto echo = test::encodeFrame(ClientMessage::of(kEcho, std::vector<std::uint8_t>(16384, 7)),
                                        test::Compression::Never);
    std::vector<std::uint8_t> batch;
    for (int i = 0; i < 16; ++i) batch.insert(batch.end(), echo.begin(), echo.end());
    const auto deadline = Clock::now() + 2500ms;
    Probe probe = probeWhile(bench, [&] {
        std::vector<std::thread> pool;
        for (auto& client : clients) {
            if (client) pool.emplace_back([&, c = client.get()] { c->floodUntil(batch, deadline); });
        }
        for (auto& t : pool) t.join();
    });
    std::printf("pipelined: %zu clients pipelining 16 KiB echoes behind a busy dispatcher for 2.5 s: resident %ld kB "
                "before, peak %ld kB; fresh clients served %d of %d\n",
                countOpen(clients), before, peakRssKb(bench.pid()), probe.served, probe.tried);
    clients.clear();
    bench.server().stop(120s);
}

// Use-device requests for 2,048 addresses no device has, as one batch of frames.
std::vector<std::uint8_t> useDeviceBatch() {
    std::vector<std::uint8_t> batch;
    for (std::uint32_t address = 0; address < 2048; ++address) {
        ClientMessage use = ClientMessage::of(25);
        use.deviceAddress = 1000 + address;
        const auto frame = test::encodeFrame(use, test::Compression::Never);
        batch.insert(batch.end(), frame.begin(), frame.end());
    }
    return batch;
}

// Device passwords of about 90 bytes numbered from `first`, each for its own
// device address, as one batch of frames.
std::vector<std::uint8_t> passwordBatch(std::uint32_t first, std::uint32_t count) {
    std::vector<std::uint8_t> batch;
    for (std::uint32_t i = first; i < first + count; ++i) {
        const std::string password = std::string(90, 'p') + std::to_string(i);
        ClientMessage message = ClientMessage::of(66, {password.begin(), password.end()});
        message.deviceAddress = i + 1;
        const auto frame = test::encodeFrame(message, test::Compression::Never);
        batch.insert(batch.end(), frame.begin(), frame.end());
    }
    return batch;
}

void useDeviceScenario() {
    Bench bench(test::Settings{{"PingTimeout", "600"}});
    auto clients = bench.connect(1, 1);
    if (!clients[0]) return;
    clients[0]->floodUntil(useDeviceBatch(), Clock::now() + 1s);
    const long peak = peakRssKb(bench.pid());
    const auto start = Clock::now();
    test::ExitInfo exit = bench.server().stop(300s);
    std::printf("usedevice: 1 s use-device flood from one client: peak %ld kB; SIGTERM to exit %.2f s (exit %d)\n",
                peak, std::chrono::duration<double>(Clock::now() - start).count(), exit.status);
}

void passwordsScenario() {
    Bench bench(test::Settings{{"PingTimeout", "600"}});
    auto clients = bench.connect(1, 1);
    if (!clients[0]) return;
    ProtocolClient& client = *clients[0];
    const long before = rssKb(bench.pid());
    double slowest = 0;
    const auto start = Clock::now();
    for (std::uint32_t chunk = 0; chunk < 10; ++chunk) {
        client.sendRaw(passwordBatch(chunk * 10000, 10000));
        const auto sent = Clock::now();
        client.send(ClientMessage::of(kEcho));
        client.receiveType(kEchoReply, 120s);
        slowest = std::max(slowest, std::chrono::duration<double>(Clock::now() - sent).count());
    }
    std::printf("passwords: 100,000 device passwords on one connection: %.2f s, %ld kB resident added, slowest echo "
                "behind 10,000 of them %.3f s\n",
                std::chrono::duration<double>(Clock::now() - start).count(), rssKb(bench.pid()) - before, slowest);
    bench.server().stop(120s);
}

void forwardsScenario() {
    Bench bench(test::Settings{{"PingTimeout", "600"}});
    auto senders = bench.connect(1, 1);
    auto targets = bench.connect(1, 1, 1, false, 1);
    if (!senders[0] || !targets[0]) return;
    ProtocolClient& sender = *senders[0];
    ProtocolClient& target = *targets[0];
    auto info = target.hello();  // its server info carries the uuid forwards name
    if (!info || info->payload.size() < 184) return;
    std::vector<std::uint8_t> payload(info->payload.begin() + 168, info->payload.begin() + 184);
    payload.resize(4u << 20);
    std::uint32_t x = 7;
    for (std::size_t i = 16; i < payload.size(); ++i) {
        x = x * 1664525 + 1013904223;  // incompressible, so the copies keep their size
        payload[i] = static_cast<std::uint8_t>(x >> 24);
    }
    const auto frame = test::encodeFrame(ClientMessage::of(45, payload), test::Compression::Never);
    std::atomic<bool> sending{true};
    std::atomic<int> received{0};
    std::thread reader([&] {
        while (sending) {
            if (target.receiveType(45, 1s)) ++received;
            std::this_thread::sleep_for(1s);
        }
    });
    for (int i = 0; i < 24; ++i) sender.sendRaw(frame);
    sender.send(ClientMessage::of(kEcho));
    sender.receiveType(kEchoReply, 60s);
    std::this_thread::sleep_for(1s);
    sending = false;
    reader.join();
    bool answered = false;
    if (target.send(ClientMessage::of(kEcho))) {
        while (auto message = target.receive(30s)) {
            if (message->type == 45) ++received;
            if (message->type == kEchoReply) {
                answered = true;
                break;
            }
        }
    }
    std::printf("forwards: 24 forwards of 4 MiB to a client reading 4 MB/s: %d reached it; the target %s\n",
                received.load(), answered ? "still served" : "closed");
    bench.server().stop(120s);
}

void remoteExecScenario() {
    test::TestCertificates certificates;
    const std::string password = "bench-admin";
    test::TestServer server(test::Settings{{"SSLCert", certificates.serverPem()},
                                           {"SSLCAFile", certificates.caCert()},
                                           {"SSLCRLFile", certificates.crl()},
                                           {"RemoteAdmin", "1"},
                                           {"RemoteAdminPassword", password},
                                           {"UseAVAHI", "0"}});
    if (!server.started()) return;
    test::OpensslClient openssl(server.port(), {"-tls1_2", "-cert", certificates.cert("client"), "-key",
                                                certificates.key("client")});
    ProtocolClient client;
    client.adopt(openssl.takeFd());
    if (!client.hello()) return;
    const std::string command = "head -c 40000000 /dev/zero | tr '\\0' z";
    std::vector<std::uint8_t> plain;
    for (std::uint32_t v : {static_cast<std::uint32_t>(command.size()), 0u, 0u}) {
        for (int i = 0; i < 4; ++i) plain.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    plain.insert(plain.end(), command.begin(), command.end());
    AdminKey key(password);
    adminEncrypt(key.data(), key.size(), plain.data(), plain.data(), plain.size());
    const auto start = Clock::now();
    client.send(ClientMessage::of(56, plain));
    client.send(ClientMessage::of(56, plain));
    int answered = 0;
    std::size_t bytes = 0;
    for (int i = 0; i < 2; ++i) {
        auto reply = client.receiveType(57, 60s);
        if (!reply) break;
        ++answered;
        bytes += reply->payload.size();
    }
    std::printf("remoteexec: two commands with 40 MB of output on one link: %d of 2 answered (%zu bytes) in %.1f s%s\n",
                answered, bytes, std::chrono::duration<double>(Clock::now() - start).count(),
                server.countInLog("is not reading") ? "; link closed as not reading" : "");
    server.stop(120s);
}

// Connect-and-close from `addresses` addresses on as many threads until
// stopped; every helloEvery-th address says hello and waits for the answer
// before it closes (0: none does).
class Churn {
public:
    Churn(Bench& bench, int addresses, int helloEvery = 0) {
        for (int a = 0; a < addresses; ++a) {
            const bool hello = helloEvery > 0 && a % helloEvery == 0;
            threads_.emplace_back([this, &bench, a, hello] {
                bench.run([&] {
                    while (!stop_) {
                        ProtocolClient client;
                        if (client.connect(bench.server().port(), "127.0.0.1", sourceAddress(a)) &&
                            (!hello || client.hello("churn", "host"))) {
                            ++rounds_;
                        } else {
                            // Refused, or closed by a stopping daemon: no reason to spin.
                            std::this_thread::sleep_for(1ms);
                        }
                    }
                });
            });
        }
    }
    long finish() {
        stop_ = true;
        for (auto& t : threads_) t.join();
        return rounds_;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> rounds_{0};
    std::vector<std::thread> threads_;
};

void hookChurnScenario(const char* command) {
    Bench bench(test::Settings{{"PingTimeout", "60"}, {"onClientConnect", command}, {"onClientDisconnect", command}});
    Churn churn(bench, 16);
    std::vector<double> hellos;
    int timedOut = 0;
    long mostChildren = 0;
    const auto end = Clock::now() + 10s;
    while (Clock::now() < end) {
        mostChildren = std::max(mostChildren, test::childProcessCount(bench.pid()));
        bench.run([&] {
            const auto start = Clock::now();
            ProtocolClient client;
            if (client.connect(bench.server().port(), "127.0.0.1", "127.0.0.250") && client.hello()) {
                hellos.push_back(std::chrono::duration<double>(Clock::now() - start).count());
            } else {
                ++timedOut;
            }
        });
        std::this_thread::sleep_for(100ms);
    }
    const long rounds = churn.finish();
    if (hellos.empty()) hellos.push_back(-1);
    std::sort(hellos.begin(), hellos.end());
    std::printf("hookchurn: hooks \"%s\", %ld connect-and-close from 16 addresses in 10 s: honest connect and "
                "hello p50 %.3f s, max %.3f s, %d of %zu without an answer; at most %ld hook processes at once; "
                "\"Dropped\" lines %zu\n",
                command, rounds, hellos[hellos.size() / 2], hellos.back(), timedOut, hellos.size() + timedOut,
                mostChildren, bench.server().countInLog("Dropped "));
    bench.server().stop(120s);
}

void logLinesScenario() {
    Bench bench(test::Settings{{"PingTimeout", "60"}});
    const std::size_t bytesBefore = bench.server().log().size();
    const std::size_t linesBefore = bench.server().countInLog("\n");
    const auto start = Clock::now();
    std::atomic<long> rounds{0};
    bench.run([&] {
        std::vector<std::thread> pool;
        for (int w = 0; w < 4; ++w) {
            pool.emplace_back([&] {
                for (int i = 0; i < 500; ++i) {
                    ProtocolClient client;
                    if (client.connect(bench.server().port(), "127.0.0.1", sourceAddress(0))) ++rounds;
                }
            });
        }
        for (auto& t : pool) t.join();
    });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(2s);
    const std::size_t lines = bench.server().countInLog("\n") - linesBefore;
    const std::size_t bytes = bench.server().log().size() - bytesBefore;
    std::printf("loglines: %ld connect-and-close from one address in %.1f s: %zu lines, %zu bytes of log "
                "(%.0f bytes/s)\n",
                rounds.load(), seconds, lines, bytes, bytes / (seconds + 2));
    bench.server().stop(120s);
}

// SIGTERM after 2 s of churn that goes on until the daemon has gone: seconds
// to its exit, or none when it still ran at the service unit's stop time-out.
std::optional<double> stopUnderChurn(const std::string& program, int addresses, int helloEvery) {
    constexpr auto kUnitStopTimeout = 30s;
    Bench bench(test::Settings{{"PingTimeout", "60"}}, program);
    Churn churn(bench, addresses, helloEvery);
    std::this_thread::sleep_for(2s);
    const auto start = Clock::now();
    bench.server().process().signal(SIGTERM);
    const test::ExitInfo exit = bench.server().process().wait(kUnitStopTimeout);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    churn.finish();
    if (!exit.exited || exit.status != 0) return std::nullopt;
    return seconds;
}

std::string describeStops(std::vector<std::optional<double>> stops, double* median) {
    std::vector<double> ended;
    for (const auto& stop : stops) {
        if (stop) ended.push_back(*stop);
    }
    std::sort(ended.begin(), ended.end());
    char text[160];
    if (ended.size() == stops.size()) {
        *median = ended[ended.size() / 2];
        std::snprintf(text, sizeof(text), "median %.2f s (%.2f-%.2f)", *median, ended.front(), ended.back());
    } else {
        *median = -1;
        std::string times;
        for (double seconds : ended) times += (times.empty() ? "" : ", ") + std::to_string(seconds).substr(0, 5) + " s";
        std::snprintf(text, sizeof(text), "%zu of %zu still running at 30 s%s%s", stops.size() - ended.size(),
                      stops.size(), ended.empty() ? "" : "; the others ended after ", times.c_str());
    }
    return text;
}

// This build's daemon beside the one TAVLINKD_UNDER_TEST names, round by round.
void stopChurnScenario(int addresses, int helloEvery, const char* what) {
    constexpr int kRounds = 3;
    const char* other = std::getenv("TAVLINKD_UNDER_TEST");
    const bool beside = other && *other;
    std::vector<std::optional<double>> ours, theirs;
    for (int round = 0; round < kRounds; ++round) {
        ours.push_back(stopUnderChurn(TAVLINKD_PATH, addresses, helloEvery));
        if (beside) theirs.push_back(stopUnderChurn(other, addresses, helloEvery));
    }
    double ourMedian = -1, theirMedian = -1;
    const std::string ourText = describeStops(ours, &ourMedian);
    std::printf("stopchurn: SIGTERM to exit under churn from %d addresses (%s), %d runs: this build %s", addresses,
                what, kRounds, ourText.c_str());
    if (beside) {
        const std::string theirText = describeStops(theirs, &theirMedian);
        std::printf("; %s %s", other, theirText.c_str());
        if (ourMedian > 0 && theirMedian > 0) std::printf("; ratio %.1f", theirMedian / ourMedian);
    }
    std::printf("\n");
    std::fflush(stdout);
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Connects, says hello and gets its echo answered, retried until the deadline;
// the seconds it took, or -1.
double answeredAfter(Bench& bench, const std::string& source, Clock::duration within) {
    const auto start = Clock::now();
    while (Clock::now() - start < within) {
        bool served = false;
        bench.run([&] {
            ProtocolClient client;
            served = client.connect(bench.server().port(), "127.0.0.1", source) && client.hello() &&
                     client.send(ClientMessage::of(kEcho)) && client.receiveType(kEchoReply, 20s);
        });
        if (served) return secondsSince(start);
        std::this_thread::sleep_for(100ms);
    }
    return -1;
}

void evictChurnScenario() {
    Bench bench(test::Settings{{"PingTimeout", "60"}});
    answeredAfter(bench, "127.0.0.250", 30s);
    std::this_thread::sleep_for(500ms);
    const long idleThreads = threadCount(bench.pid());
    const std::size_t idleFds = test::openDescriptorCount(bench.pid());
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> reopened{0};
    std::thread churn;
    bench.run([&] {
        churn = std::thread([&] {
            const std::uint16_t port = bench.server().port();
            const auto remote = test::socketAddress("127.0.0.1", port);
            std::vector<UniqueFd> fds(240);
            std::vector<pollfd> entries(fds.size());
            while (!stop) {
                for (std::size_t i = 0; i < fds.size(); ++i) {
                    if (!fds[i]) {
                        const auto local = test::socketAddress("127.0.0." + std::to_string(2 + i / 8));
                        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
                        const socklen_t length = test::socketAddressLength(*remote);
                        if (fd && ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*local), length) == 0 &&
                            (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*remote), length) == 0 ||
                             errno == EINPROGRESS)) {
                            fds[i] = std::move(fd);
                        }
                        reopened.fetch_add(1);
                    }
                    entries[i] = {fds[i].get(), POLLIN, 0};
                }
                if (::poll(entries.data(), entries.size(), 20) <= 0) continue;
                for (std::size_t i = 0; i < fds.size(); ++i) {
                    char byte;
                    if (entries[i].fd >= 0 && entries[i].revents != 0 &&
                        ::recv(entries[i].fd, &byte, 1, MSG_DONTWAIT) <= 0) {
                        fds[i] = UniqueFd();
                    }
                }
            }
        });
    });
    long peakThreads = 0;
    std::size_t peakFds = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < 15s) {
        peakThreads = std::max(peakThreads, threadCount(bench.pid()));
        peakFds = std::max(peakFds, test::openDescriptorCount(bench.pid()));
        std::this_thread::sleep_for(10ms);
    }
    stop = true;
    churn.join();
    const double answered = answeredAfter(bench, "127.0.0.251", 60s);
    const std::size_t threadFailures = bench.server().countInLog("starting the threads");
    std::printf("evictchurn: 30 addresses x 8 silent, reopened at once, 15 s (%zu opened): peak %ld threads "
                "(idle %ld, bound %ld), peak %zu descriptors (idle %zu, bound %zu); %zu thread-start failures "
                "logged; an honest client answered %.2f s after\n",
                reopened.load(), peakThreads, idleThreads, 3 * 512 + idleThreads, peakFds, idleFds, 512 + idleFds,
                threadFailures, answered);
    bench.server().stop(120s);
}

void fullSourcesScenario() {
    Bench bench(test::Settings{{"PingTimeout", "600"}});
    auto held = bench.connect(512, 32, 16);
    // Any whose hello a loaded machine lost is tried again, so all 512 are held.
    const auto topUp = Clock::now();
    std::size_t open = 0;
    for (std::size_t i = 0; i < held.size(); ++i) {
        while (!held[i] && Clock::now() - topUp < 60s) {
            auto client = std::make_unique<ProtocolClient>();
            bench.run([&] {
                if (client->connect(bench.server().port(), "127.0.0.1", sourceAddress(static_cast<int>(i) / 32)) &&
                    client->hello()) {
                    held[i] = std::move(client);
                }
            });
        }
        open += held[i] ? 1 : 0;
    }
    std::vector<double> waits;
    std::vector<std::unique_ptr<ProtocolClient>> newcomers;
    for (int n = 0; n < 3; ++n) {
        const auto start = Clock::now();
        double took = -1;
        while (Clock::now() - start < 10s) {
            auto client = std::make_unique<ProtocolClient>();
            bool ok = false;
            bench.run([&] {
                ok = client->connect(bench.server().port(), "127.0.0.1", "127.0.0." + std::to_string(240 + n)) &&
                     client->hello();
            });
            if (ok) {
                took = secondsSince(start);
                newcomers.push_back(std::move(client));
                break;
            }
        }
        waits.push_back(took);
    }
    std::printf("fullsources: %zu of 512 held after hello from 16 addresses; newcomers from 3 others answered "
                "after %.3f / %.3f / %.3f s (-1: not within 10 s)\n",
                open, waits[0], waits[1], waits[2]);
    held.clear();
    newcomers.clear();
    bench.server().stop(120s);
}

void burstScenario() {
    Bench bench(test::Settings{{"PingTimeout", "60"}});
    const auto hello = test::encodeFrame(ClientMessage::of(kMsgHello, test::helloPayload("b", "h", {5, 6, 0})),
                                         test::Compression::Never);
    constexpr int kSources = 6, kBurst = 24;
    std::atomic<int> answered{0};
    const auto start = Clock::now();
    bench.run([&] {
        std::vector<std::thread> bursts;
        for (int s = 0; s < kSources; ++s) {
            bursts.emplace_back([&, s] {
                std::vector<std::unique_ptr<ProtocolClient>> burst;
                for (int i = 0; i < kBurst; ++i) {
                    auto client = std::make_unique<ProtocolClient>();
                    if (!client->connect(bench.server().port(), "127.0.0.1", "127.0.0." + std::to_string(10 + s)) ||
                        !client->sendRaw(hello)) {
                        break;
                    }
                    burst.push_back(std::move(client));
                }
                for (auto& client : burst) answered += client->receiveType(kMsgServerInfo, 30s) ? 1 : 0;
            });
        }
        for (auto& burst : bursts) burst.join();
    });
    std::printf("burst: 6 addresses x 24 that say hello at once: %d of %d answered in %.2f s\n", answered.load(),
                kSources * kBurst, secondsSince(start));
    bench.server().stop(120s);
}

// This build's daemon, then the one TAVLINK_BENCH_BASELINE names (when set).
void sideBySide(const std::function<void()>& scenario) {
    unsetenv("TAVLINKD_UNDER_TEST");
    std::printf("this build: ");
    std::fflush(stdout);
    scenario();
    if (const char* baseline = std::getenv("TAVLINK_BENCH_BASELINE")) {
        setenv("TAVLINKD_UNDER_TEST", baseline, 1);
        std::printf("baseline:   ");
        std::fflush(stdout);
        scenario();
        unsetenv("TAVLINKD_UNDER_TEST");
    }
    std::fflush(stdout);
}

// One run's figures of a phase, in the order they are printed.
using Figures = std::vector<std::pair<std::string, double>>;

std::string medianAndRange(std::vector<double> values, double* median) {
    std::sort(values.begin(), values.end());
    *median = values[values.size() / 2];
    char text[96];
    std::snprintf(text, sizeof(text), "%.4g (%.4g-%.4g)", *median, values.front(), values.back());
    return text;
}

// The phase `runs` times, each run this build's daemon and then the one
// TAVLINK_BENCH_BASELINE names; then every figure's median and range over the
// runs for each, and the ratio of the medians.
void sideBySideRuns(const char* phase, int fallbackRuns, const std::function<Figures()>& scenario) {
    const char* runsText = std::getenv("TAVLINK_BENCH_RUNS");
    const int runs = runsText && std::atoi(runsText) > 0 ? std::atoi(runsText) : fallbackRuns;
    const char* baseline = std::getenv("TAVLINK_BENCH_BASELINE");
    std::vector<Figures> ours, theirs;
    for (int run = 0; run < runs; ++run) {
        unsetenv("TAVLINKD_UNDER_TEST");
        std::printf("run %d, this build: ", run + 1);
        std::fflush(stdout);
        ours.push_back(scenario());
        if (!baseline) continue;
        setenv("TAVLINKD_UNDER_TEST", baseline, 1);
        std::printf("run %d, baseline:   ", run + 1);
        std::fflush(stdout);
        theirs.push_back(scenario());
        unsetenv("TAVLINKD_UNDER_TEST");
    }
    std::printf("%s: medians (range) over %d runs, this build%s\n", phase, runs,
                baseline ? " | baseline | baseline / this build" : "");
    for (std::size_t f = 0; f < ours.front().size(); ++f) {
        auto column = [f](const std::vector<Figures>& all) {
            std::vector<double> values;
            for (const Figures& figures : all) values.push_back(figures[f].second);
            return values;
        };
        double ourMedian = 0, theirMedian = 0;
        std::printf("  %s: %s", ours.front()[f].first.c_str(), medianAndRange(column(ours), &ourMedian).c_str());
        if (baseline) {
            std::printf(" | %s", medianAndRange(column(theirs), &theirMedian).c_str());
            if (ourMedian != 0) std::printf(" | %.3g", theirMedian / ourMedian);
        }
        std::printf("\n");
    }
    std::fflush(stdout);
}

// A stream socket from source to destination:port (numeric, either family;
// scope for link-local ones); with SOCK_NONBLOCK its connect may still be
// under way. Empty when that failed.
UniqueFd connectFrom(const std::string& source, const std::string& destination, std::uint16_t port, int flags = 0,
                     std::uint32_t scope = 0) {
    std::optional<sockaddr_storage> local = test::socketAddress(source);
    std::optional<sockaddr_storage> remote = test::socketAddress(destination, port);
    if (!local || !remote || local->ss_family != remote->ss_family) return UniqueFd();
    if (scope != 0 && local->ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6&>(*local).sin6_scope_id = scope;
        reinterpret_cast<sockaddr_in6&>(*remote).sin6_scope_id = scope;
    }
    const socklen_t length = test::socketAddressLength(*remote);
    UniqueFd fd(::socket(remote->ss_family, SOCK_STREAM | SOCK_CLOEXEC | flags, 0));
    timeval limit{2, 0};
    if (!fd || ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) != 0 ||
        ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*local), length) != 0) {
        return UniqueFd();
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*remote), length) != 0 && errno != EINPROGRESS) {
        return UniqueFd();
    }
    return fd;
}

std::unique_ptr<ProtocolClient> clientFrom(UniqueFd fd) {
    if (!fd) return nullptr;
    auto client = std::make_unique<ProtocolClient>();
    client->adopt(fd.release());
    return client;
}

std::vector<std::uint8_t> helloFrame(const std::string& clientId) {
    return test::encodeFrame(ClientMessage::of(kMsgHello, test::helloPayload(clientId, "host", {5, 6, 0})),
                             test::Compression::Never);
}

// Milliseconds each newcomer, from its own address, waited for its server info
// after saying hello at once (retried while refused); -1: none within `within`.
std::vector<double> newcomerWaits(Bench& bench, int count, Clock::duration within) {
    std::vector<double> waited(static_cast<std::size_t>(count), -1);
    const auto hello = helloFrame("new");
    std::vector<std::thread> newcomers;
    for (int n = 0; n < count; ++n) {
        bench.run([&, n] {
            newcomers.emplace_back([&, n] {
                const auto took = test::helloUntilAnswered(bench.server().port(), "127.0.0." + std::to_string(100 + n), hello, within);
                if (took) waited[static_cast<std::size_t>(n)] = took->count();
            });
        });
    }
    for (std::thread& newcomer : newcomers) newcomer.join();
    return waited;
}

// Honest clients from 127.0.0.200 on, one more than the large-body budget has
// room for largest bodies, uploading until the server reads no more of them.
std::unique_ptr<HonestUploads> budgetTaken(Bench& bench) {
    const std::size_t uploaders = defaultFrameBodyBudget() / kLargestFrameBody + 1;
    std::vector<std::unique_ptr<ProtocolClient>> clients;
    for (std::size_t i = 0; i < uploaders; ++i) {
        auto client = std::make_unique<ProtocolClient>();
        bench.run([&] {
            if (!client->connect(bench.server().port(), "127.0.0.1", "127.0.0." + std::to_string(200 + i)) ||
                !client->hello()) {
                client.reset();
            }
        });
        if (client) clients.push_back(std::move(client));
    }
    auto uploads = std::make_unique<HonestUploads>(std::move(clients));
    const bool stalled = uploads->stalled(500ms, 60s);
    std::printf("[%zu uploaders, %zu MiB sent, %s] ", uploaders, uploads->sent() >> 20,
                stalled ? "stalled" : "still moving after 60 s");
    return uploads;
}

// The pool before hello pinned by 24 addresses x 8 frames that cannot be
// hellos, while 20 newcomers say hello at once.
Figures pinnedCase(bool withUploads) {
    constexpr int kNewcomers = 20;
    constexpr auto kCutoff = 10s;
    Bench bench(test::Settings{{"PingTimeout", "60"}});
    std::unique_ptr<HonestUploads> uploads = withUploads ? budgetTaken(bench) : nullptr;
    test::ConnectionChurn pinning(
        bench.network(), bench.server().port(),
        {test::loopbackSources(2, 24), static_cast<int>(kMaxBeforeHelloPerAddress), test::startOfLargestFrame()});
    const auto start = Clock::now();
    std::this_thread::sleep_for(kHelloOnItsWay * 5);
    std::vector<double> waits = newcomerWaits(bench, kNewcomers, kCutoff);
    // The flood lasts as long whatever the newcomers waited, so what it had closed compares.
    std::this_thread::sleep_until(start + kHelloOnItsWay * 5 + kCutoff);
    pinning.finish();
    uploads.reset();
    const long within2s = std::count_if(waits.begin(), waits.end(), [](double ms) { return ms >= 0 && ms <= 2000; });
    const long unanswered = std::count(waits.begin(), waits.end(), -1.0);
    for (double& ms : waits) ms = ms < 0 ? std::chrono::duration<double, std::milli>(kCutoff).count() : ms;
    std::sort(waits.begin(), waits.end());
    std::printf("pinned%s: 20 newcomers' wait p50 %.0f ms, max %.0f ms, %ld within 2 s, %ld not within 10 s; "
                "pinning connections in %.1f s: %zu opened, %zu closed by the server; %zu lines of closing before "
                "hello to make room\n",
                withUploads ? " (large-body budget taken)" : "", waits[waits.size() / 2], waits.back(), within2s,
                unanswered, secondsSince(start), pinning.opened(), pinning.ended(),
                bench.server().countInLog("that had not said hello, to make room"));
    std::fflush(stdout);
    bench.server().stop(120s);
    const std::string tag = withUploads ? ", budget taken" : "";
    return {{"newcomer wait p50 ms" + tag, waits[waits.size() / 2]},
            {"newcomer wait max ms" + tag, waits.back()},
            {"newcomers within 2 s (of 20)" + tag, double(within2s)},
            {"pinning connections closed by the server in 10.5 s" + tag, double(pinning.ended())}};
}

Figures pinnedScenario() {
    Figures figures = pinnedCase(false);
    const Figures taken = pinnedCase(true);
    figures.insert(figures.end(), taken.begin(), taken.end());
    return figures;
}

// Connections the log says were closed after hello to make room: the sum of
// the counts its (throttled) lines give.
long displacementsLogged(const std::string& log) {
    long closed = 0;
    std::size_t from = 0;
    for (std::size_t end; (end = log.find('\n', from)) != std::string::npos; from = end + 1) {
        const std::string line = log.substr(from, end - from);
        const std::size_t at = line.find("Closed ");
        if (at == std::string::npos || line.find("to make room") == std::string::npos ||
            line.find("had not said hello") != std::string::npos) {
            continue;
        }
        closed += std::atol(line.c_str() + at + 7);
    }
    return closed;
}

// Connects from the source, says hello and is answered, retried until the deadline.
std::unique_ptr<ProtocolClient> helloBefore(Bench& bench, const std::string& source, Clock::time_point deadline,
                                            int& attempts) {
    const auto hello = helloFrame("honest");
    std::unique_ptr<ProtocolClient> in;
    bench.run([&] {
        for (auto now = Clock::now(); !in && now < deadline; now = Clock::now()) {
            ++attempts;
            auto client = clientFrom(connectFrom(source, "127.0.0.1", bench.server().port()));
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
            if (client && client->sendRaw(hello) && client->receiveType(kMsgServerInfo, left)) {
                in = std::move(client);
            } else {
                std::this_thread::sleep_for(1ms);
            }
        }
    });
    return in;
}

// A client's time connected until `end`, connecting again from its source
// whenever the server closes it.
struct Stay {
    Clock::duration connected{};
    int closed = 0, attempts = 0;
};
void stayConnected(Bench& bench, const std::string& source, std::unique_ptr<ProtocolClient> client,
                   Clock::time_point end, Stay& stay) {
    if (!client) client = helloBefore(bench, source, end, stay.attempts);
    while (client) {
        const auto in = Clock::now();
        const bool ended = client->waitForClose(std::chrono::duration_cast<std::chrono::milliseconds>(end - in));
        stay.connected += std::min(Clock::now(), end) - in;
        if (!ended) return;
        ++stay.closed;
        client = helloBefore(bench, source, end, stay.attempts);
    }
}

// 512 addresses of one connection each that say hello, reconnecting as soon as
// closed, beside an honest client from one more: in before them, or coming
// once they hold every slot.
Figures equalsCase(bool honestFirst) {
    constexpr auto kLength = 60s;
    Bench bench(test::Settings{{"PingTimeout", "600"}});
    std::vector<std::string> sources;
    for (std::size_t i = 0; i < kMaxConnections; ++i) {
        sources.push_back("127.0." + std::to_string(1 + i / 200) + "." + std::to_string(2 + i % 200));
    }
    const std::string honestSource = "127.0.9.9";
    Stay stay;
    std::unique_ptr<ProtocolClient> honest;
    if (honestFirst) honest = helloBefore(bench, honestSource, Clock::now() + 30s, stay.attempts);
    const std::size_t idleFds = test::openDescriptorCount(bench.pid());
    test::ConnectionChurn flood(bench.network(), bench.server().port(), {sources, 1, helloFrame("equal")});
    const std::size_t full = idleFds + kMaxConnections - (honestFirst ? 1 : 0);
    const auto until = Clock::now() + 30s;
    while (test::openDescriptorCount(bench.pid()) < full && Clock::now() < until) std::this_thread::sleep_for(20ms);
    const std::size_t closedBefore = flood.ended();
    stayConnected(bench, honestSource, std::move(honest), Clock::now() + kLength, stay);
    const std::size_t floodClosed = flood.ended() - closedBefore;
    flood.finish();
    const double share = std::chrono::duration<double>(stay.connected) / kLength;
    const double perMinute = stay.attempts / std::chrono::duration<double, std::ratio<60>>(kLength).count();
    const long displaced = displacementsLogged(bench.server().log());
    std::printf("equals (honest client %s): 512 one-connection addresses saying hello and reconnecting, 60 s: the "
                "honest client connected %.3f of the time, closed %d times, %.0f connections a minute; flood "
                "connections closed by the server %zu; displacements logged %ld\n",
                honestFirst ? "in first" : "coming last", share, stay.closed, perMinute, floodClosed, displaced);
    std::fflush(stdout);
    bench.server().stop(120s);
    const std::string tag = honestFirst ? " (in first)" : " (coming last)";
    return {{"honest client's share of the time connected" + tag, share},
            {"honest client closed by the server (times)" + tag, double(stay.closed)},
            {"honest client's connections a minute" + tag, perMinute},
            {"flood connections closed by the server in 60 s" + tag, double(floodClosed)},
            {"displacements logged" + tag, double(displaced)}};
}

Figures equalsScenario() {
    Figures figures = equalsCase(true);
    const Figures last = equalsCase(false);
    figures.insert(figures.end(), last.begin(), last.end());
    return figures;
}

constexpr int kLanHosts = 40, kPerHost = 4;

std::vector<std::string> lanHosts(const std::string& prefix, int count) {
    std::vector<std::string> made;
    for (int i = 0; i < count; ++i) made.push_back(prefix + std::to_string(100 + i));
    return made;
}

// Each host opens `each` connections that say hello, kept open: hosts that got
// all in, and connections in.
std::pair<int, int> helloFromHosts(const std::vector<std::string>& hosts, const std::string& destination,
                                   std::uint16_t port, std::uint32_t scope, int each,
                                   std::vector<std::unique_ptr<ProtocolClient>>& clients) {
    int complete = 0, in = 0;
    for (const std::string& host : hosts) {
        int mine = 0;
        for (int i = 0; i < each; ++i) {
            auto client = clientFrom(connectFrom(host, destination, port, 0, scope));
            if (client && client->hello()) ++mine;
            if (client) clients.push_back(std::move(client));
        }
        complete += mine == each ? 1 : 0;
        in += mine;
    }
    return {complete, in};
}

// The daemon's namespace joined to a LAN namespace by a veth pair: the server
// 2001:db8:1:2::1/64 and fe80::1; the LAN's hosts on that /64, link-local, and
// on 2001:db8:9:9::/64 routed through the LAN's ::2.
bool makeLan(Bench& bench, const test::NetworkNamespace& lan) {
    bench.network().waitForNetlinkListener(NETLINK_ROUTE, RTMGRP_IPV6_IFADDR, 5);
    if (!test::linkNamespaces(bench.network(), "2001:db8:1:2::1/64 nodad", lan, "2001:db8:1:2::2/64 nodad") ||
        bench.network().shell("ip addr add fe80::1/64 dev veth0 nodad && "
                              "ip -6 route add 2001:db8:9:9::/64 via 2001:db8:1:2::2 dev veth0") != 0) {
        return false;
    }
    std::string setup = "addr add 2001:db8:1:2::200/128 dev veth0 nodad\n";
    for (int i = 0; i < kLanHosts; ++i) {
        const std::string host = std::to_string(100 + i);
        setup += "addr add 2001:db8:1:2::" + host + "/128 dev veth0 nodad\n"
                 "addr add fe80::" + host + "/64 dev veth0 nodad\n"
                 "addr add 2001:db8:9:9::" + host + "/128 dev lo nodad\n";
    }
    return lan.shell("ip -batch - <<'EOF'\n" + setup + "EOF") == 0;
}

Figures lanHostsScenario() {
    Bench bench(test::Settings{{"PingTimeout", "600"}, {"NetworkInterface", "::"}});
    test::NetworkNamespace lan;
    if (!lan.valid() || !makeLan(bench, lan)) {
        std::printf("lanhosts: could not make the LAN\n");
        std::exit(1);
    }
    // Only this build logs the prefixes it follows; the baseline is given as long.
    const bool followed = bench.server().waitForLog("count one address each: 2001:db8:1:2::/64", 10s);
    std::vector<std::unique_ptr<ProtocolClient>> clients;
    std::pair<int, int> onLink, linkLocal, remote, oneHost;
    const std::uint16_t port = bench.server().port();
    lan.run([&] {
        const std::uint32_t veth = if_nametoindex("veth0");
        onLink = helloFromHosts(lanHosts("2001:db8:1:2::", kLanHosts), "2001:db8:1:2::1", port, 0, kPerHost, clients);
        linkLocal = helloFromHosts(lanHosts("fe80::", kLanHosts), "fe80::1", port, veth, kPerHost, clients);
        remote = helloFromHosts(lanHosts("2001:db8:9:9::", kLanHosts), "2001:db8:1:2::1", port, 0, kPerHost, clients);
        oneHost = helloFromHosts({"2001:db8:1:2::200"}, "2001:db8:1:2::1", port, 0, 33, clients);
    });
    std::printf("lanhosts (%s): %d hosts x %d of the server's /64: %d hosts with all in (%d connections); "
                "link-local: %d hosts (%d); a routed /64 of another prefix: %d connections in; one more host of "
                "the server's /64 opening 33: %d in\n",
                followed ? "prefix followed" : "no prefix logged", kLanHosts, kPerHost, onLink.first, onLink.second,
                linkLocal.first, linkLocal.second, remote.second, oneHost.second);
    std::fflush(stdout);
    clients.clear();
    bench.server().stop(120s);
    return {{"hosts of the server's /64 with all 4 in (of 40)", double(onLink.first)},
            {"their connections in (of 160)", double(onLink.second)},
            {"link-local hosts with all 4 in (of 40)", double(linkLocal.first)},
            {"their connections in (of 160)", double(linkLocal.second)},
            {"routed /64 of another prefix: connections in (of 160)", double(remote.second)},
            {"one host of the server's /64 opening 33: in", double(oneHost.second)}};
}

// The budgets the daemon takes on this host (the same figures, read the same way).
struct Budgets {
    std::size_t receive = defaultReceiveMemoryBudget();
    std::size_t replies = defaultReplyMemoryBudget();
    std::size_t frames = defaultFrameBodyBudget();
    long kb(bool withFrames) const { return static_cast<long>((receive + replies + (withFrames ? frames : 0)) >> 10); }
};

// Resident memory once `seconds` have passed since the clients went.
long residentAfter(pid_t pid, std::chrono::seconds seconds) {
    std::this_thread::sleep_for(seconds);
    return rssKb(pid);
}

std::vector<std::uint8_t> repeated(const std::vector<std::uint8_t>& frame, int times) {
    std::vector<std::uint8_t> batch;
    for (int i = 0; i < times; ++i) batch.insert(batch.end(), frame.begin(), frame.end());
    return batch;
}

// Connections that pipeline echoes and never read, until the deadline.
void floodEchoes(std::vector<std::unique_ptr<ProtocolClient>>& clients, const std::vector<std::uint8_t>& batch,
                 Clock::time_point deadline) {
    std::vector<std::thread> pool;
    for (auto& client : clients) {
        if (client) pool.emplace_back([&, c = client.get()] { c->floodUntil(batch, deadline); });
    }
    for (auto& t : pool) t.join();
}

void echoFloodScenario() {
    Bench bench(test::Settings{{"PingTimeout", "600"}});
    const Budgets budgets;
    std::this_thread::sleep_for(1s);
    const long idle = rssKb(bench.pid());
    auto clients = bench.connect(7 * 32, 32);
    const auto batch = repeated(test::encodeFrame(ClientMessage::of(kEcho), test::Compression::Never), 20000);
    PeakResident peak(bench.pid());
    floodEchoes(clients, batch, Clock::now() + 20s);
    const std::size_t taken = countOpen(clients);
    clients.clear();
    // Closing the clients is part of the flood: their unread requests are still read.
    std::this_thread::sleep_for(2s);
    const long peakKb = peak.finish();
    const long after = residentAfter(bench.pid(), 28s);
    std::printf("echoflood: %zu clients from 7 addresses requesting echoes for 20 s, never reading: idle %ld kB, "
                "peak %ld kB (receive and reply budgets %ld kB, peak over them %.2f); 30 s after %ld kB (%+ld kB "
                "over idle)\n",
                taken, idle, peakKb, budgets.kb(false), double(peakKb) / budgets.kb(false), after,
                after - idle);
    bench.server().stop(120s);
}

// One connection's part in the mixed flood, by its index.
void mixedRole(ProtocolClient& client, int index, Clock::time_point deadline) {
    static const auto echoes = repeated(test::encodeFrame(ClientMessage::of(kEcho), test::Compression::Never), 20000);
    static const auto bigEchoes = repeated(
        test::encodeFrame(ClientMessage::of(kEcho, std::vector<std::uint8_t>(16384, 7)), test::Compression::Never), 16);
    timeval limit{0, 200000};
    ::setsockopt(client.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    auto trickle = [&](std::uint32_t frameSize, std::size_t bytesPerSecond) {
        std::vector<std::uint8_t> head(8, 0);
        ProtocolMessage::writeLe32(head.data() + 4, frameSize);
        client.sendRaw(head);
        const std::vector<std::uint8_t> piece(bytesPerSecond / 10, 1);
        while (Clock::now() < deadline && client.sendRaw(piece)) std::this_thread::sleep_for(100ms);
    };
    switch (index % 10) {
        case 0:
        case 1:
        case 2:
            client.floodUntil(echoes, deadline);
            break;
        case 3:
            client.floodUntil(bigEchoes, deadline);
            break;
        case 4:  // silent
            break;
        case 5:
            trickle(60000, 2000);
            break;
        case 6:
            trickle(ProtocolMessage::kMaxFrameSize, 1400);
            break;
        case 7:
            ::shutdown(client.fd(), SHUT_WR);
            break;
        case 8:
            client.floodUntil(passwordBatch(0, 2000), deadline);
            break;
        case 9:
            client.floodUntil(useDeviceBatch(), deadline);
            break;
    }
    while (Clock::now() < deadline) std::this_thread::sleep_for(100ms);
}

// Each connection plays its part until the deadline.
void floodMixed(std::vector<std::unique_ptr<ProtocolClient>>& clients, Clock::time_point deadline) {
    std::vector<std::thread> pool;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        if (clients[i]) pool.emplace_back([&, i] { mixedRole(*clients[i], static_cast<int>(i), deadline); });
    }
    for (auto& t : pool) t.join();
}

// The mixed flood, one round of 15 s from 20 addresses, against a daemon born
// in a cgroup of 256 MiB: its peak resident against that memory, whether the
// kernel killed it, and fresh clients served meanwhile.
void smallHostScenario() {
    constexpr std::uint64_t kMemory = 256u << 20;
    std::string why;
    auto cgroup = test::MemoryCgroup::make(kMemory, why);
    if (!cgroup) {
        std::printf("small: skipped, %s\n", why.c_str());
        return;
    }
    std::unique_ptr<Bench> bench;
    cgroup->bornInside([&] { bench = std::make_unique<Bench>(test::Settings{{"PingTimeout", "600"}}); });
    const pid_t pid = bench->pid();
    auto clients = bench->connect(200, 10, 16);
    PeakResident peak(pid);
    PeakSampler charged([&] { return cgroup->usageKb(); }, 20ms);
    const auto deadline = Clock::now() + 15s;
    Probe probe = probeWhile(*bench, [&] { floodMixed(clients, deadline); });
    const std::size_t taken = countOpen(clients);
    clients.clear();
    std::this_thread::sleep_for(2s);
    const long peakKb = peak.finish(), chargedKb = charged.finish();
    const long kills = cgroup->oomKills();
    const test::ExitInfo exit = bench->server().stop(120s);
    const bool killed = !exit.exited && exit.signal == SIGKILL;
    std::printf("small: 256 MiB cgroup, %zu clients from 20 addresses for 15 s: peak %ld kB resident (%.2f of the "
                "memory), cgroup charged %ld kB at most; %s (%ld out-of-memory kills); %d of %d fresh clients "
                "served\n",
                taken, peakKb, double(peakKb) / double(kMemory >> 10), chargedKb,
                killed ? "killed" : "not killed", kills, probe.served, probe.tried);
    bench.reset();
}

void mixedScenario() {
    Bench bench(test::Settings{{"PingTimeout", "600"}});
    const Budgets budgets;
    std::this_thread::sleep_for(1s);
    const long idle = rssKb(bench.pid());
    std::vector<long> peaks, afters;
    constexpr int kRounds = 10;
    for (int round = 0; round < kRounds; ++round) {
        auto clients = bench.connect(500, 10, 16);
        PeakResident peak(bench.pid());
        const auto deadline = Clock::now() + 20s;
        floodMixed(clients, deadline);
        const std::size_t taken = countOpen(clients);
        clients.clear();
        std::this_thread::sleep_for(2s);
        peaks.push_back(peak.finish());
        afters.push_back(residentAfter(bench.pid(), 28s));
        std::printf("mixed: round %d, %zu clients from 50 addresses for 20 s: peak %ld kB (budgets %ld kB, peak "
                    "over them %.2f); 30 s after %ld kB (%+ld kB over idle %ld kB)\n",
                    round + 1, taken, peaks.back(), budgets.kb(true), double(peaks.back()) / budgets.kb(true),
                    afters.back(), afters.back() - idle, idle);
        std::fflush(stdout);
    }
    std::printf("mixed: idle %ld kB; first round peak %ld kB, 30 s after %+ld kB over idle; after %d rounds %+ld kB "
                "over idle; highest peak %ld kB against budgets of %ld kB\n",
                idle, peaks.front(), afters.front() - idle, kRounds, afters.back() - idle,
                *std::max_element(peaks.begin(), peaks.end()), budgets.kb(true));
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
    if (want("nonreaders")) nonReadersScenario();
    if (want("halfclosed")) {
        halfClosedScenario(1, 17);
        halfClosedScenario(16, 3);
    }
    if (want("slowbytes")) {
        slowBytesScenario(1, false);
        slowBytesScenario(16, false);
        slowBytesScenario(1, true);
        slowBytesScenario(16, true);
    }
    if (want("prehello")) {
        preHelloScenario(1);
        preHelloScenario(16);
    }
    if (want("slowupload")) slowUploadScenario();
    if (want("stalled")) stalledShutdownScenario();
    if (want("pipelined")) pipelinedScenario();
    if (want("usedevice")) useDeviceScenario();
    if (want("passwords")) passwordsScenario();
    if (want("forwards")) forwardsScenario();
    if (want("remoteexec")) remoteExecScenario();
    if (want("hookchurn")) {
        hookChurnScenario("true");
        hookChurnScenario("sleep 2");
    }
    if (want("loglines")) logLinesScenario();
    if (want("evictchurn")) sideBySide(evictChurnScenario);
    if (want("fullsources")) sideBySide(fullSourcesScenario);
    if (want("burst")) sideBySide(burstScenario);
    if (want("pinned")) sideBySideRuns("pinned", 5, pinnedScenario);
    if (want("equals")) sideBySideRuns("equals", 3, equalsScenario);
    if (want("lanhosts")) sideBySideRuns("lanhosts", 5, lanHostsScenario);
    if (want("stopchurn")) {
        stopChurnScenario(7, 1, "each connects, says hello and closes");
        stopChurnScenario(50, 2, "half say hello, half close at once");
    }
    if (want("echoflood")) echoFloodScenario();
    if (want("mixed")) mixedScenario();
    if (want("small")) sideBySide(smallHostScenario);
    return 0;
}
