/*
 * Turns messages into finished lines and writes them to the component's day file and to the echo
 * descriptor. Log builds the line, then checks under a shared lock whether the date or the size
 * limit calls for a rotation; if so it takes mu_ exclusively for RotateLogFileIfNeeded and writes
 * afterwards. Rotation cuts an oversized file down, or on a new day hands the old file to detached
 * tasks that compress it and delete expired ones. The namespace functions reach the current logger
 * through one shared slot; Install swaps it and closes the logger that was there.
 */
#include "logger/logger.h"

#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "base/sync.h"
#include "base/task.h"
#include "config/redact.h"
#include "logger/secrets.h"

namespace logger {
namespace {

using SysTime = std::chrono::system_clock::time_point;

// DayFileName and ParseDayFileName must agree on these pieces, and the parser also spells out the
// archive ending as ".log.gz". After a change, CleanupOldLogs may no longer recognise files named
// the earlier way.
constexpr char kSeparator = '-';
constexpr std::string_view kLogSuffix = ".log";
constexpr std::string_view kGzipSuffix = ".gz";

// std::tm counts years from 1900 and months from 0, so January 2026 is held as 126 and 0; the
// callers add both back when they format.
std::tm LocalTm(SysTime t) {
  const os::LocalTime lt = os::LocalTimeOf(std::chrono::system_clock::to_time_t(t));
  std::tm tm{};
  tm.tm_year = lt.year - 1900;
  tm.tm_mon = lt.month - 1;
  tm.tm_mday = lt.day;
  tm.tm_hour = lt.hour;
  tm.tm_min = lt.minute;
  tm.tm_sec = lt.second;
  return tm;
}

// "2006-01-02 15:04:05.000" in local time.
std::string TimeStamp(SysTime t) {
  std::tm tm = LocalTm(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  // The remainder is negative for a time before 1970: -250 becomes 750, which keeps the field at
  // three digits without a sign.
  if (ms < 0) ms += 1000;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

// The call site as "pkg/file.cpp:42": the path below the last "/src/", or
// the whole path when it has none.
std::string CallSite(const std::source_location& loc) {
  std::string_view file = loc.file_name();
  // The last match wins, so "/home/src/agent/src/logger/a.cpp" gives "logger/a.cpp"; the 5 is the
  // length of "/src/".
  if (auto pos = file.rfind("/src/"); pos != std::string_view::npos) file.remove_prefix(pos + 5);
  return fmt::format("{}:{}", file, loc.line());
}

// Console output of the logger's own failures.
void Print(int fd, std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  (void)base::WriteAll(fd, line);
}

// Built on first use, so code that logs during static initialisation elsewhere still finds a
// constructed slot.
base::SharedSlot<Logger>& GlobalSlot() {
  static base::SharedSlot<Logger> slot;
  return slot;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarning:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Reached only by a value cast from outside the enum.
  return "INFO";
}

namespace detail {

std::string EscapeMessage(std::string_view m) {
  while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.remove_suffix(1);
  // Trailing breaks are already gone here, so a message that merely ends in a newline gets no cut
  // marker; only a line feed with text after it sets this.
  bool cut = false;
  if (std::size_t lf = m.find('\n'); lf != std::string_view::npos) {
    m = m.substr(0, lf);
    while (!m.empty() && m.back() == '\r') m.remove_suffix(1);
    cut = true;
  }
  std::string out;
  // Enough when nothing is escaped; each escape makes the output longer than its input and may
  // grow the string.
  out.reserve(m.size() + (cut ? kCutMarker.size() : 0));
  std::size_t i = 0;
  while (i < m.size()) {
    const auto c = static_cast<unsigned char>(m[i]);
    if (c < 0x80) {
      if (c == '\r') {
        out += "\\r";
      } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
        out += fmt::format("\\x{:02x}", c);
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    // A well-formed UTF-8 sequence is copied, C1 controls excepted.
    std::size_t n = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // A byte that cannot lead a sequence has n == 0, and a sequence running past the end is
    // refused here, before the loop reads its later bytes.
    bool ok = n > 0 && i + n <= m.size();
    // Takes the payload bits of the lead byte; the loop adds six bits for each following byte. E2
    // 82 AC starts as 0x2, becomes 0x82 and ends as 0x20AC.
    std::uint32_t cp = n == 2 ? c & 0x1Fu : n == 3 ? c & 0x0Fu : c & 0x07u;
    for (std::size_t k = 1; ok && k < n; ++k) {
      const auto cc = static_cast<unsigned char>(m[i + k]);
      ok = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    // Refuses overlong forms, surrogates and values above U+10FFFF. C0 AF decodes to 0x2F, below
    // the two-byte minimum of 0x80, and ED A0 80 decodes to the surrogate 0xD800.
    ok = ok && ((n == 2 && cp >= 0x80) || (n == 3 && cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) ||
                (n == 4 && cp >= 0x10000 && cp <= 0x10FFFF));
    // Only the first byte is escaped and scanning resumes at the next one, so a good character
    // right after a broken lead byte is still copied intact.
    if (!ok) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    // ASCII was handled above and overlong forms were refused, so what lands here is U+0080 to
    // U+009F.
    if (cp <= 0x9F) {
      out += fmt::format("\\u{:04x}", cp);
    } else {
      out.append(m.substr(i, n));
    }
    i += n;
  }
  if (cut) out += kCutMarker;
  return out;
}

// Uses the local date, so the name, and with it the rotation, changes at local midnight.
std::string DayFileName(std::string_view component, SysTime t) {
  std::tm tm = LocalTm(t);
  return fmt::format("{}{}{:04}-{:02}-{:02}{}", component, kSeparator, tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, kLogSuffix);
}

// Matches the whole component and then demands the separator, so "comp" does not claim
// "comp2020-01-01.log", and a component that itself contains dashes still parses.
std::optional<SysTime> ParseDayFileName(std::string_view component, std::string_view name) {
  if (!name.starts_with(component) || name.size() <= component.size() || name[component.size()] != kSeparator)
    return std::nullopt;
  std::string_view rest = name.substr(component.size() + 1);
  // The 7 is the length of ".log.gz".
  if (rest.ends_with(".log.gz")) rest.remove_suffix(7);
  if (rest.ends_with(kLogSuffix)) rest.remove_suffix(kLogSuffix.size());
  // YYYY-MM-DD exactly.
  if (rest.size() != 10 || rest[4] != '-' || rest[7] != '-') return std::nullopt;
  // Returns -1 at the first character that is not a digit, so signs and spaces are refused too.
  auto digits = [&](std::size_t from, std::size_t n) -> int {
    int v = 0;
    for (std::size_t i = from; i < from + n; ++i) {
      if (rest[i] < '0' || rest[i] > '9') return -1;
      v = v * 10 + (rest[i] - '0');
    }
    return v;
  };
  int y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
  if (y < 0 || m < 0 || d < 0) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  // Digits alone are not enough: month 13 and 30 February pass the checks above and fail here.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd);
}

base::Status TruncateLogFile(const std::string& path, std::int64_t max_size, SysTime now) {
  auto content = base::ReadFile(path, static_cast<std::size_t>(-1));
  if (!content) return std::unexpected(content.error());
  // A file exactly at the limit stays whole, although the rotation check already fires at that
  // size; the next line takes it over.
  if (static_cast<std::int64_t>(content->size()) <= max_size) return base::Ok();

  // The header counts, and the file is cut to half the limit, so that the
  // following lines do not make every write cut the file again.
  const std::string header = fmt::format("{} [{}] log file cut at its size limit; older lines removed",
                                         TimeStamp(now), LevelName(Level::kInfo));
  // The extra 1 is the header's newline. With a limit of 1000 and the 82-byte header the budget is
  // 500 - 82 - 1 = 417. A very small limit makes it negative, and then only the header is written.
  const std::int64_t budget = max_size / 2 - static_cast<std::int64_t>(header.size()) - 1;

  // Walk the newline-separated pieces from the newest; each costs its
  // length plus one. The empty piece after a final newline counts too.
  std::string_view text = *content;
  // One past the end means that nothing is kept; text.size() itself is a real start, that of the
  // empty piece after a final newline.
  std::size_t keep_from = text.size() + 1;  // start offset of the kept pieces
  std::int64_t sum = 0;
  std::size_t end = text.size();
  while (true) {
    // At offset 0 there is nothing left to search, and end - 1 would wrap round to the largest
    // offset.
    std::size_t nl = (end == 0) ? std::string_view::npos : text.rfind('\n', end - 1);
    std::size_t start = (nl == std::string_view::npos) ? 0 : nl + 1;
    std::int64_t cost = static_cast<std::int64_t>(end - start) + 1;
    // Stops at the first piece that does not fit instead of trying shorter, older ones, so the
    // kept text is one unbroken tail. With a budget of 417 and ten-byte lines, the empty piece and
    // 41 lines cost 411; a 42nd would make 421.
    if (sum + cost > budget) break;
    sum += cost;
    keep_from = start;
    if (nl == std::string_view::npos) break;
    end = nl;
  }
  std::string out = header;
  out.push_back('\n');
  if (keep_from <= text.size()) out.append(text.substr(keep_from));
  // Replaces the file under its name, so a descriptor opened earlier would go on writing to the
  // old content; the logger closes its own before the call and reopens afterwards.
  return base::WriteFileAtomic(path, out, 0600);
}

// Writes the complete archive first and removes the source as the last step, so every failure on
// the way leaves the log readable under its own name.
void CompressLogFile(const std::string& path, int echo_fd) {
  auto src = os::File::OpenRead(path);
  if (!src) {
    Print(echo_fd, fmt::format("logger: cannot compress {}: {}", path, src.error()));
    return;
  }
  const std::string archive = path + std::string(kGzipSuffix);
  auto out = os::File::Create(archive, 0600);
  if (!out) {
    Print(echo_fd, fmt::format("logger: cannot compress {}: create archive: {}", path, out.error()));
    return;
  }
  // An archive left over from an earlier try may carry other bits.
  (void)out->SetMode(0600);
  // Drops the half-written archive, closing it before the removal, and reports the reason; the
  // source is not touched.
  auto fail = [&](std::string_view why) {
    *out = os::File();
    (void)os::RemoveFile(archive);
    Print(echo_fd, fmt::format("logger: cannot compress {}: {}", path, why));
  };
  z_stream zs{};
  // Window bits 15 + 16: a gzip stream, as gzip(1) and gzopen read it.
  if (::deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    fail("gzip writer could not be created");
    return;
  }
  std::vector<char> in(64 * 1024), buf(64 * 1024);
  bool ok = true;
  std::string why;
  int flush = Z_NO_FLUSH;
  // Each turn feeds one chunk. The empty read at the end of the file switches to Z_FINISH for one
  // last turn, so even an empty log yields a complete gzip stream.
  while (ok && flush != Z_FINISH) {
    auto n = src->Read(in.data(), in.size());
    if (!n) {
      ok = false;
      why = n.error().message();
      break;
    }
    flush = *n == 0 ? Z_FINISH : Z_NO_FLUSH;
    zs.next_in = reinterpret_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(*n);
    // A full output buffer may mean that deflate holds more, so it is called again; room left over
    // means that this chunk is used up.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf.data());
      zs.avail_out = static_cast<uInt>(buf.size());
      // Z_BUF_ERROR is not a failure here: it comes when the previous call filled the buffer
      // exactly and nothing remains to be written.
      if (::deflate(&zs, flush) == Z_STREAM_ERROR) {
        ok = false;
        why = "gzip write failed";
        break;
      }
      const std::size_t have = buf.size() - zs.avail_out;
      if (auto st = out->WriteAll({buf.data(), have}); !st) {
        ok = false;
        why = st.error().message();
        break;
      }
    } while (zs.avail_out == 0);
  }
  ::deflateEnd(&zs);
  if (ok) {
    // Sync and close must both succeed before the source is removed, since either can report a
    // write that did not reach the disk.
    if (auto st = out->Sync(); !st) {
      ok = false;
      why = "sync archive: " + st.error().message();
    } else if (auto cl = out->Close(); !cl) {
      ok = false;
      why = "close archive: " + cl.error().message();
    }
  }
  if (!ok) {
    fail(why);
    return;
  }
  *src = os::File();
  (void)os::RemoveFile(path);
}

base::Status CleanupOldLogs(const std::string& dir, std::string_view component, int retention_days, SysTime now,
                            int echo_fd) {
  auto names = os::ListDir(dir);
  if (!names) {
    // A directory that does not exist holds nothing to delete, so this counts as success.
    if (const auto* e = names.error().As<base::Errno>(); e != nullptr && e->value == ENOENT) return base::Ok();
    return base::Fail(names.error());
  }
  // The cutoff keeps the time of day while file dates are midnights. At noon on 1 January with 7
  // days it is noon on 25 December: the file of the 25th goes, that of the 26th stays.
  const SysTime cutoff = now - std::chrono::days(retention_days);
  std::vector<std::string> doomed;
  for (const std::string& name : *names) {
    std::string full = base::JoinPath({dir, name});
    // Lstat looks at a symbolic link itself, not at its target. An entry that cannot be examined,
    // perhaps because it has just vanished, is passed over.
    auto info = os::Lstat(full);
    if (!info || info->kind == os::FileInfo::Kind::kDirectory) continue;
    auto date = ParseDayFileName(component, name);
    if (date && *date < cutoff) doomed.push_back(std::move(full));
  }
  for (const auto& p : doomed) {
    // One file that cannot be deleted is reported and the rest are still tried.
    if (auto st = os::RemoveFile(p); !st) {
      Print(echo_fd, fmt::format("logger: cannot delete old log {}: {}", p, st.error()));
    }
  }
  return base::Ok();
}

}  // namespace detail

// Only stores settings and opens nothing; New calls InitializeFileLogging for that. The wait group
// is shared because detached tasks may outlive the logger.
Logger::Logger(Config c)
    : clock_(c.clock ? c.clock : &base::SystemClock()),
      debug_mode_(c.debug_mode),
      service_name_(std::move(c.service_name)),
      log_dir_(std::move(c.log_dir)),
      component_name_(c.component_name.empty() ? std::string(kAgentComponentName) : std::move(c.component_name)),
      max_file_size_(c.max_file_size == 0 ? kDefaultMaxFileSize : c.max_file_size),
      retention_days_(c.retention_days == 0 ? kDefaultRetentionDays : c.retention_days),
      echo_fd_(c.echo_fd),
      background_(std::make_shared<base::WaitGroup>()) {}

// Does not wait for the background tasks; they work on copies of what they need.
Logger::~Logger() { Close(); }

std::string Logger::TodayFileName() const { return detail::DayFileName(component_name_, clock_->Now()); }

std::string Logger::CurrentLogFile() const {
  std::shared_lock lock(mu_);
  return current_log_file_;
}

bool Logger::WaitForBackgroundTasks(std::chrono::nanoseconds timeout) const { return background_->WaitFor(timeout); }

bool Logger::RotationNeeded() const {
  // A closed logger never asks for a rotation, which would open a file again.
  if (closed_) return false;
  std::string today = base::JoinPath({log_dir_, TodayFileName()});
  if (today != current_log_file_) return true;
  if (file_.is_open()) {
    auto info = file_.Info();
    if (info && static_cast<std::int64_t>(info->size) >= max_file_size_) return true;
  }
  return false;
}

base::Status Logger::RotateLogFileIfNeeded() {
  if (closed_) return base::Ok();
  const std::string today = base::JoinPath({log_dir_, TodayFileName()});
  // An empty current_log_file_ means the first open, not a new day, so there is nothing to
  // compress.
  const bool date_changed = !current_log_file_.empty() && current_log_file_ != today;
  bool size_reached = false;
  if (file_.is_open() && !current_log_file_.empty()) {
    auto info = file_.Info();
    size_reached = info && static_cast<std::int64_t>(info->size) >= max_file_size_;
  }
  // Log lets go of its shared lock before it takes the exclusive one, so another thread may have
  // rotated in between; the repeated test turns the second call into a no-op.
  if (!date_changed && !size_reached && today == current_log_file_) return base::Ok();

  // Closed first because the cut replaces the file under the same name, and the previous day's
  // file must get no more lines once compression starts.
  file_ = os::File();
  // On a date change the old file is compressed whole, even when it is also over the limit.
  if (size_reached && !date_changed) {
    if (auto st = detail::TruncateLogFile(current_log_file_, max_file_size_, clock_->Now()); !st) {
      Print(echo_fd_, fmt::format("logger: cannot cut {}: {}", current_log_file_, st.error()));
    }
  }
  if (date_changed) {
    // Both tasks touch only files of earlier days and hold no reference to
    // this logger.
    const std::string previous = current_log_file_;
    const int echo = echo_fd_;
    // Counted before either task starts, so WaitForBackgroundTasks cannot see zero between the two
    // starts.
    background_->Add(2);
    base::StartDetachedTask("log-compress", [previous, echo, wg = background_] {
      detail::CompressLogFile(previous, echo);
      wg->Done();
    });
    base::StartDetachedTask("log-cleanup", [dir = log_dir_, comp = component_name_, days = retention_days_,
                                            now = clock_->Now(), echo, wg = background_] {
      if (auto st = detail::CleanupOldLogs(dir, comp, days, now, echo); !st) {
        Print(echo, fmt::format("logger: clean-up of old logs failed: {}", st.error()));
      }
      wg->Done();
    });
  }
  current_log_file_ = today;
  auto file = os::File::OpenAppend(today, 0600);
  if (!file) return base::FailWrap(file.error(), "open log file");
  file_ = std::move(*file);
  return base::Ok();
}

base::Status Logger::InitializeFileLogging() {
  if (auto st = base::MakeDirs(log_dir_, 0755); !st) {
    return base::FailWrap(st.error(), "create log directory {}", log_dir_);
  }
  // Failed clean-up is only reported, because logging can go on without it; a missing directory or
  // day file makes the whole call fail.
  if (auto st = detail::CleanupOldLogs(log_dir_, component_name_, retention_days_, clock_->Now(), echo_fd_); !st) {
    Print(echo_fd_, fmt::format("logger: clean-up of old logs failed: {}", st.error()));
  }
  std::unique_lock lock(mu_);
  if (auto st = RotateLogFileIfNeeded(); !st) return base::FailWrap(st.error(), "open today's log file");
  return base::Ok();
}

void Logger::Echo(std::string_view text) const { (void)base::WriteAll(echo_fd_, text); }

void Logger::Log(Level level, std::string_view message, const std::source_location& loc) {
  if (level == Level::kDebug && !debug_mode_) return;
  // The steps up to the newline use no state guarded by mu_, so formatting and masking happen
  // outside the lock.
  std::string line = TimeStamp(clock_->Now());
  line += " [";
  line += LevelName(level);
  line += "] ";
  if (debug_mode_ && level == Level::kDebug && loc.line() != 0) {
    line += CallSite(loc);
    line += ": ";
  }
  // Registered secrets, addresses, then credentials (MaskRegisteredSecrets
  // says why in this order).
  line += detail::EscapeMessage(
      MaskSecretValues(config::MaskUserinfoInText(MaskRegisteredSecrets(message), config::kRedactedUserinfo)));
  // Added after the escaping, which strips trailing line breaks.
  line.push_back('\n');

  if (!log_dir_.empty()) {
    bool rotate;
    {
      // A shared lock is enough to write: it keeps file_ from being swapped or closed, while
      // several threads append side by side.
      std::shared_lock lock(mu_);
      rotate = RotationNeeded();
      if (!rotate && file_.is_open()) {
        (void)file_.WriteAll(line);
        (void)file_.DataSync();
      }
    }
    // std::shared_mutex cannot turn a shared lock into an exclusive one, so the lock is dropped
    // and taken anew.
    if (rotate) {
      {
        std::unique_lock lock(mu_);
        if (auto st = RotateLogFileIfNeeded(); !st) {
          Print(echo_fd_, fmt::format("logger: log file rotation failed: {}", st.error()));
        }
      }
      // Close or a failed rotation may have left no open file by now; the line then goes only to
      // the echo.
      std::shared_lock lock(mu_);
      if (file_.is_open()) {
        (void)file_.WriteAll(line);
        (void)file_.DataSync();
      }
    }
  }
  // Echoed without the lock, so a slow console does not hold up rotation or Close; lines from
  // several threads may appear there in another order than in the file.
  Echo(line);
}

void Logger::Close() {
  std::unique_lock lock(mu_);
  // The exclusive lock waits for writes in progress. The flag then stops later rotations from
  // reopening, and current_log_file_ is kept so that the path can still be read.
  closed_ = true;
  file_ = os::File();
}

base::Result<std::shared_ptr<Logger>> New(Config config) {
  // The constructor is private and New is a friend, which std::make_shared is not.
  std::shared_ptr<Logger> l(new Logger(std::move(config)));
  // A process replaces its logger (the agent does at initialisation); the
  // notice is about the process, so it is shown once.
  static std::once_flag notice;
  std::call_once(notice, [&] {
    Print(l->echo_fd_, "logger: no system log on this platform; lines go to standard output and the log directory");
  });
  if (!l->log_dir_.empty()) {
    QV_CHECK(l->InitializeFileLogging());
  }
  return l;
}

std::shared_ptr<Logger> Global() { return GlobalSlot().Load(); }

std::shared_ptr<Logger> SetGlobal(std::shared_ptr<Logger> l) { return GlobalSlot().Exchange(std::move(l)); }

base::Status Install(Config config) {
  // The new logger is fully opened before the old one is closed. On failure the slot is set to
  // null and the old logger is closed all the same.
  auto r = New(std::move(config));
  std::shared_ptr<Logger> next = r ? *r : nullptr;
  if (auto previous = SetGlobal(next)) previous->Close();
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

void Close() {
  if (auto l = Global()) l->Close();
}

bool Enabled(Level level) {
  auto l = Global();
  if (!l) return false;
  return level != Level::kDebug || l->DebugMode();
}

void Write(Level level, const std::source_location& loc, std::string_view message) {
  // The local shared pointer keeps the logger alive until the line is written, even if another
  // thread replaces it meanwhile. Log applies the debug filter itself.
  if (auto l = Global()) l->Log(level, message, loc);
}

}  // namespace logger
