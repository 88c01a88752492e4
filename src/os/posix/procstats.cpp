// Process figures from /proc/PID/stat, /proc/PID/statm,
// /proc/PID/smaps_rollup and /proc/meminfo.
//
// A handle keeps the process's /proc directory open: the kernel ties that
// directory to the process itself, not to its number, so once the process
// is gone every read through it fails, even after the number was given to
// a new process. The start time is compared on every reading as well.
#include "os/procstats.h"

#include <fcntl.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/file.h"

namespace os {

namespace {

// /proc texts the reader parses are small; anything larger is not one.
constexpr std::size_t kMaxProcText = 64 * 1024;

// Reads one generated file in one go; `dir` -1 reads an absolute path.
std::optional<std::string> ReadProcText(int dir, const char* path) {
  base::UniqueFd fd(dir >= 0 ? ::openat(dir, path, O_RDONLY | O_CLOEXEC) : ::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxProcText) return std::nullopt;
  }
  return out;
}

template <class T>
bool ParseNumber(std::string_view s, T* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The next blank-separated field of `*rest`, or empty at the end.
std::string_view NextField(std::string_view* rest) {
  std::size_t b = 0;
  while (b < rest->size() && IsBlank((*rest)[b])) ++b;
  std::size_t e = b;
  while (e < rest->size() && !IsBlank((*rest)[e])) ++e;
  std::string_view f = rest->substr(b, e - b);
  rest->remove_prefix(e);
  return f;
}

// The number of a "Name:   123 [kB]" line whose name is `name`.
std::optional<std::int64_t> KiBLineValue(std::string_view text, std::string_view name) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.size() <= name.size() || !line.starts_with(name) || line[name.size()] != ':') continue;
    std::string_view rest = line.substr(name.size() + 1);
    std::int64_t value = 0;
    if (!ParseNumber(NextField(&rest), &value) || value < 0) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// The kilobyte figure of a "Name:   123 kB" line, in bytes.
std::optional<std::int64_t> KiBLine(std::string_view text, std::string_view name) {
  auto kib = KiBLineValue(text, name);
  if (!kib || *kib > (INT64_MAX >> 10)) return std::nullopt;
  return *kib * 1024;
}

std::uint64_t TicksPerSecond() {
  static const std::uint64_t hz = [] {
    const long t = ::sysconf(_SC_CLK_TCK);
    return t > 0 ? static_cast<std::uint64_t>(t) : std::uint64_t{100};
  }();
  return hz;
}

std::int64_t PageSize() {
  static const std::int64_t page = [] {
    const long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<std::int64_t>(p) : std::int64_t{4096};
  }();
  return page;
}

std::chrono::nanoseconds Ticks(std::uint64_t ticks) {
  const std::uint64_t hz = TicksPerSecond();
  return std::chrono::seconds(ticks / hz) + std::chrono::nanoseconds((ticks % hz) * 1'000'000'000 / hz);
}

std::chrono::nanoseconds ClockNow(clockid_t id) {
  struct timespec ts {};
  ::clock_gettime(id, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Time since boot, suspended time included (the clock of the start ticks).
std::chrono::nanoseconds SinceBoot() { return ClockNow(CLOCK_BOOTTIME); }

class ProcfsStats final : public ProcessStats {
 public:
  ProcfsStats(std::int64_t pid, base::Time start, std::uint64_t start_ticks, base::UniqueFd dir)
      : ProcessStats(pid, start), start_ticks_(start_ticks), dir_(std::move(dir)) {}

  bool SameProcess() const override { return Stat().has_value(); }

  base::Result<double> CPUPercent() const override {
    auto s = QV_TRY(Live());
    const auto lifetime = SinceBoot() - Ticks(s.start_ticks);
    if (lifetime.count() <= 0) return 0.0;
    const auto cpu = Ticks(s.user_ticks + s.system_ticks);
    return static_cast<double>(cpu.count()) / static_cast<double>(lifetime.count()) * 100.0;
  }

  base::Result<ProcessCPUTimes> CPUTimes() const override {
    auto s = QV_TRY(Live());
    return ProcessCPUTimes{Ticks(s.user_ticks), Ticks(s.system_ticks)};
  }

  base::Result<std::int64_t> ResidentBytes() const override {
    auto text = ReadProcText(dir_.get(), "statm");
    // The status is read after the memory: a process replaced in between
    // fails here instead of lending its figure to the old one.
    if (!text || !SameProcess()) return Ended();
    auto pages = QV_TRY(ParseStatmResidentPages(*text));
    return pages * PageSize();
  }

  base::Result<double> MemoryPercent() const override {
    auto rss = QV_TRY(ResidentBytes());
    auto total = QV_TRY(TotalMemoryBytes());
    return static_cast<double>(rss) / static_cast<double>(total) * 100.0;
  }

  base::Result<ProcessMemory> Memory() const override {
    auto text = ReadProcText(dir_.get(), "smaps_rollup");
    if (!text) {
      if (!SameProcess()) return Ended();
      return base::Failf("cannot read the memory summary of process {}", Pid());
    }
    if (!SameProcess()) return Ended();
    return ParseSmapsRollup(*text);
  }

  base::Result<int> ThreadCount() const override {
    auto s = QV_TRY(Live());
    return static_cast<int>(s.threads < 1 ? 1 : s.threads);
  }

 private:
  // The status line while the handle's process still runs.
  std::optional<ProcStatLine> Stat() const {
    auto text = ReadProcText(dir_.get(), "stat");
    if (!text) return std::nullopt;
    auto s = ParseProcStat(*text);
    if (!s || s->Ended() || s->start_ticks != start_ticks_) return std::nullopt;
    return *s;
  }
  base::Result<ProcStatLine> Live() const {
    if (auto s = Stat()) return *s;
    return Ended();
  }
  std::unexpected<base::Error> Ended() const { return base::Failf("process {} has ended", Pid()); }

  const std::uint64_t start_ticks_;
  const base::UniqueFd dir_;
};

}  // namespace

base::Result<ProcStatLine> ParseProcStat(std::string_view text) {
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return base::Fail("a process status line without its command name");
  }
  ProcStatLine s;
  std::string_view head = text.substr(0, open);
  if (!ParseNumber(NextField(&head), &s.pid)) return base::Fail("a process status line without its PID");
  // Fields from the third on; index 0 is the state.
  std::string_view rest = text.substr(close + 1);
  std::string_view f[22];
  for (auto& field : f) {
    field = NextField(&rest);
    if (field.empty()) return base::Fail("a process status line that is cut short");
  }
  if (f[0].size() != 1) return base::Fail("a process status line with a malformed state");
  s.state = f[0][0];
  if (!ParseNumber(f[1], &s.ppid) || !ParseNumber(f[11], &s.user_ticks) || !ParseNumber(f[12], &s.system_ticks) ||
      !ParseNumber(f[17], &s.threads) || !ParseNumber(f[19], &s.start_ticks) || !ParseNumber(f[21], &s.rss_pages)) {
    return base::Fail("a process status line with a malformed number");
  }
  return s;
}

base::Result<std::int64_t> ParseStatmResidentPages(std::string_view text) {
  std::string_view rest = text;
  std::int64_t size = 0, resident = 0;
  if (!ParseNumber(NextField(&rest), &size) || !ParseNumber(NextField(&rest), &resident) || resident < 0) {
    return base::Fail("a malformed process memory line");
  }
  return resident;
}

base::Result<std::int64_t> ParseMemTotal(std::string_view text) {
  auto total = KiBLine(text, "MemTotal");
  if (!total || *total <= 0) return base::Fail("no total memory in the memory statistics");
  return *total;
}

base::Result<ProcessMemory> ParseSmapsRollup(std::string_view text) {
  auto pss = KiBLine(text, "Pss");
  if (!pss) return base::Fail("no proportional memory in the memory summary");
  ProcessMemory m;
  m.proportional = *pss;
  m.resident = KiBLine(text, "Rss").value_or(0);
  return m;
}

base::Result<std::int64_t> TotalMemoryBytes() {
  static std::mutex mu;
  static std::int64_t cached = 0;
  static std::chrono::steady_clock::time_point read_at;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(mu);
    if (cached > 0 && now - read_at < std::chrono::minutes(1)) return cached;
  }
  auto text = ReadProcText(-1, "/proc/meminfo");
  if (!text) return base::Fail("cannot read the memory statistics");
  auto total = QV_TRY(ParseMemTotal(*text));
  std::lock_guard lk(mu);
  cached = total;
  read_at = now;
  return total;
}

int AvailableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

base::Result<std::shared_ptr<ProcessStats>> ProcessStats::Open(std::int64_t pid) {
  if (pid <= 0) return base::Failf("no process {}", pid);
  const std::string path = fmt::format("/proc/{}", pid);
  base::UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return base::Failf("no process {}", pid);
  auto text = ReadProcText(dir.get(), "stat");
  if (!text) return base::Failf("no process {}", pid);
  auto s = ParseProcStat(*text);
  if (!s) return base::FailWrap(s.error(), "read process {}", pid);
  if (s->Ended()) return base::Failf("no process {}", pid);
  // A thread's number opens a directory too; it is no process of its own.
  if (auto status = ReadProcText(dir.get(), "status"); !status || KiBLineValue(*status, "Tgid") != pid) {
    return base::Failf("no process {}", pid);
  }
  // Wall clock of the boot: now minus the time since boot.
  const auto boot = ClockNow(CLOCK_REALTIME) - SinceBoot();
  const base::Time start = base::Time::FromUnixNano((boot + Ticks(s->start_ticks)).count());
  return std::shared_ptr<ProcessStats>(std::make_shared<ProcfsStats>(pid, start, s->start_ticks, std::move(dir)));
}

}  // namespace os
