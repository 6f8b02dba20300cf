// What one transfer costs the daemon's own request path, without USB and
// without a network: in-process, a client on a socketpair connection, the
// real handlers, engine and completions and a simulated usbfs device that
// completes every URB as it is submitted. For control GET_DESCRIPTOR, 512 B
// bulk IN and 512 B bulk OUT, one at a time, it prints the round trip's
// median and 99th percentile and the heap allocations per transfer (operator
// new on the daemon's threads, counted; the client's and the simulated
// device's are not):
//   request_path_bench [round trips per kind]
// Runs on the build host and, cross-built, under qemu-arm.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/latency.h"
#include "server/binding_list.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/in_process_request_path.h"
#include "tests/support/steady_transfers.h"

using namespace tavlink;
using namespace tavlink::test;

int main(int argc, char** argv) {
    constexpr std::uint32_t kAddress = 7;
    constexpr std::uint16_t kBinding = 70;
    constexpr std::uint32_t kWarmUp = 200;
    const std::uint32_t count = argc > 1 ? static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 5000;
    CompletingRequestPath path;
    if (!path.start(kAddress, "/sys/devices/sim/1-1.2")) return 1;
    int status = 0;
    {
        UncountedThread client;
        auto connection = connectHolder(kAddress, kBinding);
        std::printf("%-12s %10s %10s %22s\n", "transfer", "p50 us", "p99 us", "allocations/transfer");
        for (const SteadyTransfer& transfer : steadyTransfers(kAddress)) {
            std::vector<double> samples;
            samples.reserve(count);
            std::uint64_t allocations = 0;
            bool ok = roundTrips(*connection, transfer, kWarmUp);
            {
                AllocationCount counted;
                ok = ok && roundTrips(*connection, transfer, count, &samples);
                allocations = counted.allocations();
            }
            if (!ok) {
                std::fprintf(stderr, "%s: a reply was missing or wrong\n", transfer.name);
                status = 1;
                break;
            }
            const bench::Latency latency = bench::percentiles(samples);
            std::printf("%-12s %10.1f %10.1f %22.3f\n", transfer.name, latency.p50, latency.p99,
                        static_cast<double>(allocations) / count);
        }
    }
    removeBinding(kBinding);
    path.stop();
    return status;
}
