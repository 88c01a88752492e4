#pragma once
// Percentile counters of a benchmark's samples.

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench {

// Sets p50_<unit>, p99_<unit> and max_<unit> from `samples` (already in
// that unit); nothing when there are none.
inline void ReportPercentiles(benchmark::State& state, std::vector<double> samples, const std::string& unit) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * static_cast<double>(samples.size())))];
  };
  state.counters["p50_" + unit] = at(0.50);
  state.counters["p99_" + unit] = at(0.99);
  state.counters["max_" + unit] = samples.back();
}

}  // namespace bench
