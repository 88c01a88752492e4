#pragma once
// The supervision package's logging interface on the process logger.

#include <string_view>

#include "logger/logger.h"
#include "procrun/events.h"

namespace agent {

class ProcessLogger final : public procrun::Logger {
 public:
  void Debug(std::string_view m) override { logger::Debug(m); }
  void Error(std::string_view m) override { logger::Error(m); }
  void Info(std::string_view m) override { logger::Info(m); }
  void Warn(std::string_view m) override { logger::Warn(m); }
};

}  // namespace agent
