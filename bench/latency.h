#pragma once
// Round-trip latency figures the benchmarks print.
#include <algorithm>
#include <vector>

namespace tavlink::bench {

struct Latency {
    double p50 = 0, p99 = 0;
};

// Median and 99th percentile of the samples (at least one).
inline Latency percentiles(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

}  // namespace tavlink::bench
