#pragma once
// The process logger and its package-level functions.
//
// Every part of the agent logs through logger::Debugf/Infof/Warnf/Errorf
// (libfmt format strings). They use the one process-wide logger and do
// nothing while none is installed. Debug lines are written only in debug
// mode and then carry the caller's file and line.
//
// The logger writes one file per local day into its log directory,
// "<component>-YYYY-MM-DD.log" (mode 0600), and echoes every line to
// standard output. A day's file that reaches the size limit loses its
// oldest lines; at the first line of a new day the previous day's file is
// compressed to "<name>.log.gz" (mode 0600); files older than the retention
// period are deleted. Each line is one write(2) on an O_APPEND descriptor,
// synced before the call returns.
//
// Adapters for other logging interfaces forward to logger::Write.
//
// Every line is made safe before it is written, whatever its message holds:
// the user information of addresses (config::MaskUserinfoInText), registered
// secret values and authorization credentials are masked
// (logger/secrets.h), control characters are escaped, and the message is cut
// at its first line feed with a marker, so that text from outside (a server's
// answer, a child's output) can neither forge a line nor reach the terminal
// as an escape sequence.
//
// Arguments are evaluated before the call, also when the line's level is
// off: wrap a costly one in logger::Lazy, or test logger::Enabled first.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/error.h"
#include "os/file.h"

namespace base {
class WaitGroup;
}

namespace logger {

enum class Level { kDebug = 0, kInfo = 1, kWarning = 2, kError = 3 };

// The fixed level names: "DEBUG", "INFO", "WARN", "ERROR" (any other value
// is written as "INFO").
std::string_view LevelName(Level level);

// A format string that also records where it was written.
template <class... Args>
struct FormatWithLocation {
  fmt::format_string<Args...> fmt;
  std::source_location loc;
  template <class S>
  consteval FormatWithLocation(const S& s, std::source_location l = std::source_location::current())
      : fmt(s), loc(l) {}
};

// A log argument computed only when the line is written:
//   logger::Debugf("body: {}", logger::Lazy([&] { return Redact(body); }));
// The callable returns something formattable (a string, usually).
template <class F>
struct Lazy {
  F f;
};
template <class F>
Lazy(F) -> Lazy<F>;

// The agent's component name: prefix of its log files and the component
// that error reports name.
inline constexpr std::string_view kAgentComponentName = "quorvel-agent";
inline constexpr std::int64_t kDefaultMaxFileSize = 52428800;  // 50 MiB
inline constexpr int kDefaultRetentionDays = 7;

// Settings of one logger. Zero or empty values take the defaults noted.
struct Config {
  std::string service_name;
  std::string log_dir;              // empty: no file, lines only on standard output
  bool debug_mode = false;          // debug lines are written, with their call site
  std::string component_name;       // empty: kAgentComponentName
  std::int64_t max_file_size = 0;   // bytes; 0: kDefaultMaxFileSize
  int retention_days = 0;           // days; 0: kDefaultRetentionDays
  // Source of the current time (tests inject a fake one); null means the
  // system clock. Must outlive the logger.
  const base::Clock* clock = nullptr;
  // Where lines are echoed; tests point it at a pipe or file.
  int echo_fd = 1;
};

class Logger {
 public:
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes one line at `level`. Debug lines are dropped outside debug mode.
  void Log(Level level, std::string_view message,
           const std::source_location& loc = std::source_location::current());

  void Debug(std::string_view m, const std::source_location& l = std::source_location::current()) {
    if (debug_mode_) Log(Level::kDebug, m, l);
  }
  void Info(std::string_view m, const std::source_location& l = std::source_location::current()) {
    Log(Level::kInfo, m, l);
  }
  void Warn(std::string_view m, const std::source_location& l = std::source_location::current()) {
    Log(Level::kWarning, m, l);
  }
  void Error(std::string_view m, const std::source_location& l = std::source_location::current()) {
    Log(Level::kError, m, l);
  }
  template <class... Args>
  void Debugf(FormatWithLocation<std::type_identity_t<Args>...> f, Args&&... args) {
    if (!debug_mode_) return;
    Log(Level::kDebug, fmt::vformat(fmt::string_view(f.fmt), fmt::make_format_args(args...)), f.loc);
  }
  template <class... Args>
  void Infof(FormatWithLocation<std::type_identity_t<Args>...> f, Args&&... args) {
    Log(Level::kInfo, fmt::vformat(fmt::string_view(f.fmt), fmt::make_format_args(args...)), f.loc);
  }
  template <class... Args>
  void Warnf(FormatWithLocation<std::type_identity_t<Args>...> f, Args&&... args) {
    Log(Level::kWarning, fmt::vformat(fmt::string_view(f.fmt), fmt::make_format_args(args...)), f.loc);
  }
  template <class... Args>
  void Errorf(FormatWithLocation<std::type_identity_t<Args>...> f, Args&&... args) {
    Log(Level::kError, fmt::vformat(fmt::string_view(f.fmt), fmt::make_format_args(args...)), f.loc);
  }

  // Closes the log file. Idempotent and safe while other tasks log: their
  // lines still reach standard output, and no file is opened again.
  void Close();

  bool DebugMode() const { return debug_mode_; }
  // Full path of the day's file in use; empty before the first one.
  std::string CurrentLogFile() const;
  // Waits up to `timeout` for the compression and clean-up tasks started at
  // date changes; true when none is left running.
  bool WaitForBackgroundTasks(std::chrono::nanoseconds timeout) const;

 private:
  friend base::Result<std::shared_ptr<Logger>> New(Config config);
  explicit Logger(Config config);
  base::Status InitializeFileLogging();
  std::string TodayFileName() const;
  bool RotationNeeded() const;  // callers hold mu_ (shared or exclusive)
  base::Status RotateLogFileIfNeeded();  // callers hold mu_ exclusively
  void Echo(std::string_view text) const;

  const base::Clock* clock_;
  bool debug_mode_;
  os::File file_;  // the open day's file (closed: none); guarded by mu_
  std::string service_name_;
  std::string log_dir_;
  std::string component_name_;
  std::string current_log_file_;  // guarded by mu_
  bool closed_ = false;           // guarded by mu_
  mutable std::shared_mutex mu_;
  std::int64_t max_file_size_;
  int retention_days_;
  int echo_fd_;
  std::shared_ptr<base::WaitGroup> background_;
};

// Builds a logger: applies the defaults, prints a notice that no system log
// is used, and with a log directory creates it (0755), deletes files past the
// retention period and opens today's file. Fails when the directory cannot
// be created or today's file cannot be opened.
base::Result<std::shared_ptr<Logger>> New(Config config);

// The process-wide logger (null when none is installed).
std::shared_ptr<Logger> Global();
// Installs `l` as the process-wide logger (null uninstalls) and returns the
// previous one.
std::shared_ptr<Logger> SetGlobal(std::shared_ptr<Logger> l);
// New(config) installed as the process-wide logger. On failure no logger is
// installed and the error is returned. A logger this replaces is closed.
base::Status Install(Config config);
// Closes the installed logger's file (nothing when none is installed). The
// logger stays installed; its lines still reach standard output.
void Close();

// True when a line of `level` would be written by the installed logger.
bool Enabled(Level level);
// Writes one line through the installed logger (nothing when none is installed).
void Write(Level level, const std::source_location& loc, std::string_view message);

// Finished messages.
inline void Debug(std::string_view m, const std::source_location& l = std::source_location::current()) {
  if (Enabled(Level::kDebug)) Write(Level::kDebug, l, m);
}
inline void Info(std::string_view m, const std::source_location& l = std::source_location::current()) {
  if (Enabled(Level::kInfo)) Write(Level::kInfo, l, m);
}
inline void Warn(std::string_view m, const std::source_location& l = std::source_location::current()) {
  if (Enabled(Level::kWarning)) Write(Level::kWarning, l, m);
}
inline void Error(std::string_view m, const std::source_location& l = std::source_location::current()) {
  if (Enabled(Level::kError)) Write(Level::kError, l, m);
}

template <class... Args>
void Debugf(FormatWithLocation<std::type_identity_t<Args>...> f, Args&&... args) {
  if (!Enabled(Level::kDebug)) return;
  Write(Level::kDebug, f.loc, fmt::vformat(fmt::string_view(f.fmt), fmt::make_format_args(args...)));
}
template <class... Args>
void Infof(FormatWithLocation<std::type_identity_t<Args>...> f, Args&&... args) {
  if (!Enabled(Level::kInfo)) return;
  Write(Level::kInfo, f.loc, fmt::vformat(fmt::string_view(f.fmt), fmt::make_format_args(args...)));
}
template <class... Args>
void Warnf(FormatWithLocation<std::type_identity_t<Args>...> f, Args&&... args) {
  if (!Enabled(Level::kWarning)) return;
  Write(Level::kWarning, f.loc, fmt::vformat(fmt::string_view(f.fmt), fmt::make_format_args(args...)));
}
template <class... Args>
void Errorf(FormatWithLocation<std::type_identity_t<Args>...> f, Args&&... args) {
  if (!Enabled(Level::kError)) return;
  Write(Level::kError, f.loc, fmt::vformat(fmt::string_view(f.fmt), fmt::make_format_args(args...)));
}

// Details exposed for tests and tools.
namespace detail {
// Appended where a message was cut at a line feed.
inline constexpr std::string_view kCutMarker = " [cut at a line break]";
// `message` as it goes into a line: trailing line breaks dropped, cut at its
// first remaining line feed (kCutMarker appended), C0 controls but tab
// written as \r or \xNN, DEL as \x7f, C1 controls (U+0080 to U+009F) as
// \u00NN and bytes that are not well-formed UTF-8 as \xNN. Secrets are not
// masked here (Log does that first).
std::string EscapeMessage(std::string_view message);
// "<component>-YYYY-MM-DD.log" for the local date of `t`.
std::string DayFileName(std::string_view component, std::chrono::system_clock::time_point t);
// The date of a "<component>-YYYY-MM-DD.log[.gz]" name as midnight UTC, or
// nothing when the name is foreign or its date does not parse.
std::optional<std::chrono::system_clock::time_point> ParseDayFileName(std::string_view component,
                                                                      std::string_view name);
// Cuts `path` down when it is larger than `max_size`: keeps the newest lines
// and a header line, together at most half of `max_size`, replacing the
// file atomically (0600). `now` stamps the header.
base::Status TruncateLogFile(const std::string& path, std::int64_t max_size,
                             std::chrono::system_clock::time_point now);
// Compresses `path` to "<path>.gz" (0600) and deletes `path`; failures are
// printed to `echo_fd` and leave `path` in place.
void CompressLogFile(const std::string& path, int echo_fd);
// Deletes the component's day files and archives dated before
// `now` minus `retention_days` days; foreign and unparsable names stay.
base::Status CleanupOldLogs(const std::string& dir, std::string_view component, int retention_days,
                            std::chrono::system_clock::time_point now, int echo_fd);
}  // namespace detail

}  // namespace logger

template <class F>
struct fmt::formatter<logger::Lazy<F>> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const logger::Lazy<F>& lazy, Ctx& ctx) const {
    const auto value = lazy.f();
    return fmt::formatter<std::string_view>::format(fmt::to_string(value), ctx);
  }
};
