#pragma once
// The process logger and its package-level functions.
//
// Every part of the agent logs through logger::Debugf/Infof/Warnf/Errorf
// (libfmt format strings). They use the one process-wide logger and do
// nothing while none is installed. Debug lines are written only in debug
// mode and then carry the caller's file and line.

#include <source_location>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace logger {

enum class Level { kDebug = 0, kInfo = 1, kWarning = 2, kError = 3 };

// A format string that also records where it was written.
template <class... Args>
struct FormatWithLocation {
  fmt::format_string<Args...> fmt;
  std::source_location loc;
  template <class S>
  consteval FormatWithLocation(const S& s, std::source_location l = std::source_location::current())
      : fmt(s), loc(l) {}
};

// True when a line of `level` would be written by the installed logger.
bool Enabled(Level level);
// Writes one line through the installed logger (nothing when none is installed).
void Write(Level level, const std::source_location& loc, std::string_view message);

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

}  // namespace logger
