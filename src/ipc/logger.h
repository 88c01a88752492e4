#pragma once
// The logging interface of the pipe code. The agent adapts it onto the
// process logger; without one, nothing is logged.

#include <memory>
#include <source_location>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace ipc {

// A format string together with where it was written, so that a logger
// that shows call sites shows the pipe code's line, not the adapter's.
template <class... Args>
struct FormatAt {
  fmt::format_string<Args...> fmt;
  std::source_location loc;
  template <class S>
  consteval FormatAt(const S& s, std::source_location l = std::source_location::current()) : fmt(s), loc(l) {}
};

// Implementations write one line per call and may be called from several
// tasks at once. Outside text in a line is escaped by the implementation.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debug(std::string_view message, const std::source_location& loc = std::source_location::current()) = 0;
  virtual void Error(std::string_view message, const std::source_location& loc = std::source_location::current()) = 0;
  virtual void Info(std::string_view message, const std::source_location& loc = std::source_location::current()) = 0;
  virtual void Warn(std::string_view message, const std::source_location& loc = std::source_location::current()) = 0;
  // False when debug lines are dropped anyway; Debugf then formats nothing.
  virtual bool DebugEnabled() const { return true; }

  template <class... Args>
  void Debugf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    if (!DebugEnabled()) return;
    Debug(fmt::vformat(fmt::string_view(f.fmt), fmt::make_format_args(args...)), f.loc);
  }
  template <class... Args>
  void Errorf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    Error(fmt::vformat(fmt::string_view(f.fmt), fmt::make_format_args(args...)), f.loc);
  }
  template <class... Args>
  void Infof(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    Info(fmt::vformat(fmt::string_view(f.fmt), fmt::make_format_args(args...)), f.loc);
  }
  template <class... Args>
  void Warnf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    Warn(fmt::vformat(fmt::string_view(f.fmt), fmt::make_format_args(args...)), f.loc);
  }
};

// Logs nothing.
class DefaultLogger final : public Logger {
 public:
  void Debug(std::string_view, const std::source_location&) override {}
  void Error(std::string_view, const std::source_location&) override {}
  void Info(std::string_view, const std::source_location&) override {}
  void Warn(std::string_view, const std::source_location&) override {}
  bool DebugEnabled() const override { return false; }
};

// The shared no-op logger, for pieces built without one.
inline std::shared_ptr<Logger> DefaultLoggerInstance() {
  static const std::shared_ptr<Logger> instance = std::make_shared<DefaultLogger>();
  return instance;
}

}  // namespace ipc
