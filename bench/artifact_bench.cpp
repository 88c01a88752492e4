// Verification of a 100 MiB release artifact through the release manager's
// one streaming pass (SHA-256 + BLAKE2b-512 of the served bytes, zstd
// decoding, digest of the decoded bytes, file write), compared in the same
// run with the command-line tools doing the same work on the same bytes:
//   compressed: sha256sum f.zst; b2sum f.zst; zstd -d -c f.zst | b2sum
//   plain:      sha256sum f; b2sum f
// Counters: cpu_s (the pass), tools_cpu_s, cpu_ratio (pass / tools, target
// <= 1), rss_growth_MiB (peak resident memory growth during the pass,
// target < 16).
//
//   build/<dir>/bench/artifact_bench [--benchmark_repetitions=3]
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "procrun/artifact_stream.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kArtifactBytes = std::size_t{100} << 20;
constexpr std::size_t kNetworkChunk = 16 << 10;  // what the transport hands over per call

double CpuSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long MaxRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

int Shell(const std::string& cmd) {
  const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// 100 MiB that compress like an executable (random runs with repeats),
// written in pieces so the benchmark itself stays small in memory.
struct Fixture {
  std::string dir, plain, compressed;
  Fixture() {
    char tmpl[] = "/tmp/quorvel-artifact-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    plain = dir + "/artifact";
    compressed = plain + ".zst";
    std::ofstream out(plain, std::ios::binary);
    std::mt19937_64 rng(42);
    std::string piece;
    std::size_t written = 0;
    while (written < kArtifactBytes) {
      piece.clear();
      while (piece.size() < (1 << 20)) {
        if (rng() % 2 == 0 && piece.size() > 4096) {
          std::size_t from = rng() % (piece.size() - 512);
          piece.append(piece, from, 64 + rng() % 448);
        } else {
          for (int i = 0; i < 8; ++i) {
            std::uint64_t v = rng();
            piece.append(reinterpret_cast<const char*>(&v), 8);
          }
        }
      }
      piece.resize(std::min(piece.size(), kArtifactBytes - written));
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
      written += piece.size();
    }
    out.close();
    Shell("zstd -q -f -o '" + compressed + "' '" + plain + "'");
  }
  ~Fixture() { fs::remove_all(dir); }
};

Fixture& TheFixture() {
  static Fixture f;
  return f;
}

void RunPass(benchmark::State& state, bool compressed) {
  Fixture& f = TheFixture();
  const std::string served = compressed ? f.compressed : f.plain;
  const std::string out = f.dir + "/out";
  const std::string tools =
      compressed ? "sha256sum '" + served + "' >/dev/null; b2sum '" + served + "' >/dev/null; zstd -q -d -c '" +
                       served + "' | b2sum >/dev/null"
                 : "sha256sum '" + served + "' >/dev/null; b2sum '" + served + "' >/dev/null";
  std::vector<char> buf(kNetworkChunk);
  double pass_cpu = 0, tools_cpu = 0;
  long rss_growth = 0;
  bool ok = true;
  for (auto _ : state) {
    const long rss_before = MaxRssKiB();
    const double cpu_before = CpuSeconds(RUSAGE_SELF);
    procrun::SinkOptions opt;
    opt.compressed = compressed;
    opt.output_digest = compressed ? procrun::DigestAlgo::kBLAKE2b : procrun::DigestAlgo::kNone;
    auto sink = procrun::ArtifactSink::Create(out, opt);
    if (!sink) {
      state.SkipWithError(sink.error().message().c_str());
      return;
    }
    FILE* in = std::fopen(served.c_str(), "rb");
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), in)) > 0) {
      if (!(*sink)->Write({buf.data(), n})) ok = false;
    }
    std::fclose(in);
    auto result = (*sink)->Finish();
    ok = ok && result.has_value() && result->output_bytes == kArtifactBytes;
    benchmark::DoNotOptimize(result);
    pass_cpu = CpuSeconds(RUSAGE_SELF) - cpu_before;
    rss_growth = std::max(rss_growth, MaxRssKiB() - rss_before);

    state.PauseTiming();
    const double children_before = CpuSeconds(RUSAGE_CHILDREN);
    if (Shell(tools) != 0) ok = false;
    tools_cpu = CpuSeconds(RUSAGE_CHILDREN) - children_before;
    fs::remove(out);
    state.ResumeTiming();
  }
  if (!ok) state.SkipWithError("the pass or the tools failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(served)));
  state.counters["cpu_s"] = pass_cpu;
  state.counters["tools_cpu_s"] = tools_cpu;
  state.counters["cpu_ratio"] = tools_cpu > 0 ? pass_cpu / tools_cpu : 0;
  state.counters["rss_growth_MiB"] = static_cast<double>(rss_growth) / 1024.0;
}

void BM_VerifyCompressed(benchmark::State& state) { RunPass(state, true); }
void BM_VerifyPlain(benchmark::State& state) { RunPass(state, false); }

BENCHMARK(BM_VerifyCompressed)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyPlain)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
