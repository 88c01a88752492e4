// Logger stand-in, linked only into builds that do not contain the logger
// package (see CMakeLists.txt): no logger is ever installed.
#include "logger/logger.h"

namespace logger {

bool Enabled(Level) { return false; }
void Write(Level, const std::source_location&, std::string_view) {}

}  // namespace logger
