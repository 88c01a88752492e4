// The cost of the inventory cache: a hit (lock, one file read, one decode)
// and a save (lock, encode, owner-only write, rename), for answers of a few
// sizes. Run by hand: build/<dir>/bench/cache_bench
//
// The cache files and the lock directory live in a temporary directory.

#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "cache/components.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

std::vector<models::Package> Packages(int n) {
  std::vector<models::Package> list;
  list.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    list.push_back({.name = "package-" + std::to_string(i),
                    .version = "1." + std::to_string(i % 50) + ".3-2",
                    .package_id = "vendor.package-" + std::to_string(i),
                    .manager = "apt",
                    .publisher = "Example Maintainers <maint@example.org>"});
  }
  return list;
}

void BM_CacheHit(benchmark::State& state) {
  testsupport::TempDir tmp("cache_bench");
  testsupport::ScopedEnv env("QUORVEL_INSTALL_ROOT", tmp.Join("install"));
  const auto list = Packages(static_cast<int>(state.range(0)));
  if (!cache::Packages().Save(tmp.path(), list)) {
    state.SkipWithError("save failed");
    return;
  }
  for (auto _ : state) {
    auto hit = cache::Packages().Get(tmp.path());
    if (!hit || hit->size() != list.size()) {
      state.SkipWithError("no hit");
      break;
    }
    benchmark::DoNotOptimize(hit);
  }
  state.SetLabel(std::to_string(state.range(0)) + " packages");
}
BENCHMARK(BM_CacheHit)->Arg(10)->Arg(200)->Arg(2000)->Unit(benchmark::kMicrosecond);

void BM_CacheSave(benchmark::State& state) {
  testsupport::TempDir tmp("cache_bench");
  testsupport::ScopedEnv env("QUORVEL_INSTALL_ROOT", tmp.Join("install"));
  const auto list = Packages(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (!cache::Packages().Save(tmp.path(), list)) {
      state.SkipWithError("save failed");
      break;
    }
  }
  state.SetLabel(std::to_string(state.range(0)) + " packages");
}
BENCHMARK(BM_CacheSave)->Arg(10)->Arg(200)->Arg(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
