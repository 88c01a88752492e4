#pragma once
// A procrun Logger for tests that keeps every line with its level.

#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "procrun/events.h"

namespace procrun::testing {

// Collects log lines with their level ("debug", "info", "warn", "error").
class LevelLogger : public Logger {
 public:
  void Debug(std::string_view m, const std::source_location& = std::source_location::current()) override { Add("debug", m); }
  void Error(std::string_view m, const std::source_location& = std::source_location::current()) override { Add("error", m); }
  void Info(std::string_view m, const std::source_location& = std::source_location::current()) override { Add("info", m); }
  void Warn(std::string_view m, const std::source_location& = std::source_location::current()) override { Add("warn", m); }
  // The messages logged at `level`, in order.
  std::vector<std::string> Lines(std::string_view level) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& [l, m] : lines_) {
      if (l == level) out.push_back(m);
    }
    return out;
  }

 private:
  void Add(std::string_view level, std::string_view m) {
    std::lock_guard lk(mu_);
    lines_.emplace_back(std::string(level), std::string(m));
  }
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> lines_;
};

}  // namespace procrun::testing
