// Verification of a 100 MiB release artifact through the release manager's
// one streaming pass (SHA-256 + BLAKE2b-512 of the served bytes, zstd
// decoding, digest of the decoded bytes, file write), compared in the same
// run with command-line tools doing the same digests on the same bytes:
//   coreutils: sha256sum f.zst; b2sum f.zst; zstd -d -c f.zst | b2sum
//   openssl:   openssl dgst -sha256 f.zst; openssl dgst -blake2b512 f.zst;
//              zstd -d -c f.zst | openssl dgst -blake2b512
//   (plain artifact: the same without zstd)
// coreutils' sha256sum does not use the processor's SHA instructions; the
// openssl tool runs the same library code as the pass (libcrypto, libzstd),
// so its ratio is the one that tells the pass's own overhead.
//
// Every iteration is printed on its own line. Memory: before each pass the
// peak resident size of this process is reset (/proc/self/clear_refs, "5")
// and the pass's growth is the peak (VmHWM) minus the resident size at its
// start, so neither the fixture's nor a parent's high-water mark (which
// getrusage's ru_maxrss carries across exec) can hide it; without the reset
// the growth is the peak's own increase, 0 when the peak was higher
// already. The private memory still held after the pass
// (/proc/self/smaps_rollup, Private_Clean + Private_Dirty) is reported too.
// Counters (medians over the iterations): cpu_s, coreutils_cpu_s,
// openssl_cpu_s, ratio_coreutils, ratio_openssl (pass / tools),
// peak_growth_MiB (target < 16), retained_MiB.
//
//   build/<dir>/bench/artifact_bench [--benchmark_filter=Compressed]
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "procrun/artifact_stream.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kArtifactBytes = std::size_t{100} << 20;
constexpr std::size_t kNetworkChunk = 16 << 10;  // what the transport hands over per call
constexpr int kIterations = 5;

double CpuSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A "Key:   123 kB" line of a /proc file, in KiB.
std::optional<long> ProcKiB(const std::string& file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  long sum = 0;
  bool found = false;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) != 0) continue;
    std::istringstream fields(line.substr(key.size() + 1));
    long v = 0;
    if (fields >> v) {
      sum += v;
      found = true;
    }
  }
  if (!found) return std::nullopt;
  return sum;
}

struct Memory {
  long rss_kib = 0;
  long hwm_kib = 0;
  long private_kib = 0;
};

Memory ReadMemory() {
  Memory m;
  m.rss_kib = ProcKiB("/proc/self/status", "VmRSS").value_or(0);
  m.hwm_kib = ProcKiB("/proc/self/status", "VmHWM").value_or(0);
  m.private_kib = ProcKiB("/proc/self/smaps_rollup", "Private_Clean").value_or(0) +
                  ProcKiB("/proc/self/smaps_rollup", "Private_Dirty").value_or(0);
  return m;
}

// Resets the peak resident size to the current one; false when the kernel
// does not allow it.
bool ResetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  f.flush();
  return static_cast<bool>(f);
}

int Shell(const std::string& cmd) {
  const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// CPU seconds the command's processes used; negative when it failed.
double ToolCpu(const std::string& cmd) {
  const double before = CpuSeconds(RUSAGE_CHILDREN);
  if (Shell(cmd) != 0) return -1;
  return CpuSeconds(RUSAGE_CHILDREN) - before;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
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
  const std::string q = "'" + served + "'";
  const std::string out = f.dir + "/out";
  const std::string coreutils = compressed ? "sha256sum " + q + " >/dev/null && b2sum " + q +
                                                 " >/dev/null && zstd -q -d -c " + q + " | b2sum >/dev/null"
                                           : "sha256sum " + q + " >/dev/null && b2sum " + q + " >/dev/null";
  const std::string openssl =
      compressed ? "openssl dgst -sha256 " + q + " >/dev/null && openssl dgst -blake2b512 " + q +
                       " >/dev/null && zstd -q -d -c " + q + " | openssl dgst -blake2b512 >/dev/null"
                 : "openssl dgst -sha256 " + q + " >/dev/null && openssl dgst -blake2b512 " + q + " >/dev/null";
  std::vector<char> buf(kNetworkChunk);
  std::vector<double> pass_cpu, core_cpu, ossl_cpu, growth, retained;
  bool ok = true;
  int iteration = 0;
  std::printf("%-10s %4s %8s %11s %10s %9s %9s %9s %11s\n", compressed ? "compressed" : "plain", "iter", "cpu_s",
              "coreutils_s", "openssl_s", "ratio_cu", "ratio_os", "peak_MiB", "retained_MiB");
  for (auto _ : state) {
    ++iteration;
    const bool reset = ResetPeak();
    const Memory before = ReadMemory();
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
    sink->reset();
    pass_cpu.push_back(CpuSeconds(RUSAGE_SELF) - cpu_before);
    const Memory after = ReadMemory();
    const long peak_kib = reset ? after.hwm_kib - before.rss_kib : std::max(0L, after.hwm_kib - before.hwm_kib);
    growth.push_back(static_cast<double>(peak_kib) / 1024.0);
    retained.push_back(static_cast<double>(after.private_kib - before.private_kib) / 1024.0);

    state.PauseTiming();
    core_cpu.push_back(ToolCpu(coreutils));
    ossl_cpu.push_back(ToolCpu(openssl));
    if (core_cpu.back() < 0 || ossl_cpu.back() < 0) ok = false;
    fs::remove(out);
    std::printf("%-10s %4d %8.3f %11.3f %10.3f %9.2f %9.2f %9.1f %11.1f%s\n", "", iteration, pass_cpu.back(),
                core_cpu.back(), ossl_cpu.back(), pass_cpu.back() / core_cpu.back(),
                pass_cpu.back() / ossl_cpu.back(), growth.back(), retained.back(),
                reset ? "" : " (peak not resettable)");
    std::fflush(stdout);
    state.ResumeTiming();
  }
  if (!ok) state.SkipWithError("the pass or the tools failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(served)));
  const double cpu = Median(pass_cpu), cu = Median(core_cpu), os = Median(ossl_cpu);
  state.counters["cpu_s"] = cpu;
  state.counters["coreutils_cpu_s"] = cu;
  state.counters["openssl_cpu_s"] = os;
  state.counters["ratio_coreutils"] = cu > 0 ? cpu / cu : 0;
  state.counters["ratio_openssl"] = os > 0 ? cpu / os : 0;
  state.counters["peak_growth_MiB"] = *std::max_element(growth.begin(), growth.end());
  state.counters["retained_MiB"] = Median(retained);
}

void BM_VerifyCompressed(benchmark::State& state) { RunPass(state, true); }
void BM_VerifyPlain(benchmark::State& state) { RunPass(state, false); }

BENCHMARK(BM_VerifyCompressed)->Iterations(kIterations)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyPlain)->Iterations(kIterations)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
