#pragma once
// Resource figures of running processes: CPU use over a process's lifetime,
// its CPU times, resident and proportional memory, its share of the
// computer's physical memory, its thread count and its start time.
//
// A handle is bound to one process by its PID and its start time, so a PID
// that is reused by a new process is never measured as the old one: once
// the process has ended (a zombie counts as ended), every reading of its
// handle fails.
//
// The parsers of the system's own files are free functions, so tests run
// them on fixtures; the handles read this machine.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace os {

// Physical memory of the computer in bytes; fails when it cannot be read.
// Read once a minute at most: every process's memory share divides by it.
base::Result<std::int64_t> TotalMemoryBytes();

// Logical processors this process may run on (its affinity), at least 1.
int AvailableProcessors();

// CPU time a process has used since its start.
struct ProcessCPUTimes {
  std::chrono::nanoseconds user{0};
  std::chrono::nanoseconds system{0};
  std::chrono::nanoseconds Total() const { return user + system; }
};

// Memory a process maps into physical memory, in bytes.
struct ProcessMemory {
  std::int64_t resident = 0;      // resident set (shared pages counted in full)
  std::int64_t proportional = 0;  // shared pages divided among their users
};

// The fields of a process's status line (/proc/PID/stat) this reader uses.
struct ProcStatLine {
  std::int64_t pid = 0;
  char state = '?';  // 'R', 'S', 'D', 'Z', ...
  std::int64_t ppid = 0;
  std::uint64_t user_ticks = 0;    // clock ticks
  std::uint64_t system_ticks = 0;  // clock ticks
  std::int64_t threads = 0;
  std::uint64_t start_ticks = 0;  // clock ticks after boot
  std::int64_t rss_pages = 0;
  // Zombies ('Z') and dead tasks ('X') have ended.
  bool Ended() const { return state == 'Z' || state == 'X'; }
};

// One /proc/PID/stat text. The command name may hold spaces and
// parentheses, so the fields are counted after its last ')'. Fails on a
// text that is cut short or carries a field that is not a number.
base::Result<ProcStatLine> ParseProcStat(std::string_view text);
// The resident pages of one /proc/PID/statm text (its second field).
base::Result<std::int64_t> ParseStatmResidentPages(std::string_view text);
// The MemTotal of a /proc/meminfo text, in bytes; fails without one.
base::Result<std::int64_t> ParseMemTotal(std::string_view text);
// The "Rss" and "Pss" lines of a /proc/PID/smaps_rollup text, in bytes;
// fails without a "Pss" line.
base::Result<ProcessMemory> ParseSmapsRollup(std::string_view text);

class ProcessStats {
 public:
  // A handle on the process `pid` as it runs now; fails when no process of
  // that PID runs (a zombie does not) or its figures cannot be read.
  static base::Result<std::shared_ptr<ProcessStats>> Open(std::int64_t pid);
  virtual ~ProcessStats() = default;
  ProcessStats(const ProcessStats&) = delete;
  ProcessStats& operator=(const ProcessStats&) = delete;

  std::int64_t Pid() const { return pid_; }
  // When the process started (wall clock, to a clock tick), as known when
  // the handle was opened.
  base::Time StartTime() const { return start_time_; }
  // True while the PID still names the process the handle was opened on.
  virtual bool SameProcess() const = 0;

  // The process's CPU time (user and system) since its start, divided by the
  // time since its start, in percent of one processor (may exceed 100 for a
  // process using several). Fails once the process has ended.
  virtual base::Result<double> CPUPercent() const = 0;
  // User and system CPU time since its start. Fails once it has ended.
  virtual base::Result<ProcessCPUTimes> CPUTimes() const = 0;
  // Resident memory in bytes. Fails once the process has ended.
  virtual base::Result<std::int64_t> ResidentBytes() const = 0;
  // Resident memory in percent of physical memory. Fails once the process
  // has ended or when physical memory cannot be read.
  virtual base::Result<double> MemoryPercent() const = 0;
  // Resident and proportional memory from the kernel's summary of the
  // process's mappings; costlier than ResidentBytes (the kernel walks every
  // mapping). Fails once the process has ended or when that summary may not
  // be read (another user's process).
  virtual base::Result<ProcessMemory> Memory() const = 0;
  // Threads of the process, at least 1. Fails once it has ended.
  virtual base::Result<int> ThreadCount() const = 0;

 protected:
  ProcessStats(std::int64_t pid, base::Time start_time) : pid_(pid), start_time_(start_time) {}

 private:
  const std::int64_t pid_;
  const base::Time start_time_;
};

}  // namespace os
