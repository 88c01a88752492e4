/*
 * Adapts two separate logging interfaces, one for process supervision and one for the pipe code,
 * to the same process-wide logger functions. Neither class holds state, so separate instances
 * behave alike, and level filtering stays with the process logger. The two classes have the same
 * bodies but different base interfaces, so a change to one usually belongs in the other too.
 */
#pragma once
// The logging interfaces of the supervision package and of the pipe code on
// the process logger. Each line keeps the call site of the code that logged it.

#include <source_location>
#include <string_view>

#include "ipc/logger.h"
#include "logger/logger.h"
#include "procrun/events.h"

namespace agent {

class ProcessLogger final : public procrun::Logger {
 public:
  // The default argument is evaluated where the call is written, and a call through the base
  // interface takes the default declared there. Handing l on is what keeps that location.
  void Debug(std::string_view m, const std::source_location& l = std::source_location::current()) override {
    logger::Debug(m, l);
  }
  void Error(std::string_view m, const std::source_location& l = std::source_location::current()) override {
    logger::Error(m, l);
  }
  void Info(std::string_view m, const std::source_location& l = std::source_location::current()) override {
    logger::Info(m, l);
  }
  void Warn(std::string_view m, const std::source_location& l = std::source_location::current()) override {
    logger::Warn(m, l);
  }
  // Asks the process logger on each call and caches nothing.
  bool DebugEnabled() const override { return logger::Enabled(logger::Level::kDebug); }
};

class PipeLogger final : public ipc::Logger {
 public:
  void Debug(std::string_view m, const std::source_location& l = std::source_location::current()) override {
    logger::Debug(m, l);
  }
  void Error(std::string_view m, const std::source_location& l = std::source_location::current()) override {
    logger::Error(m, l);
  }
  void Info(std::string_view m, const std::source_location& l = std::source_location::current()) override {
    logger::Info(m, l);
  }
  void Warn(std::string_view m, const std::source_location& l = std::source_location::current()) override {
    logger::Warn(m, l);
  }
  bool DebugEnabled() const override { return logger::Enabled(logger::Level::kDebug); }
};

}  // namespace agent
