#pragma once
// A component's answer to a health check over the pipe (the actions and
// tunnels components report whether they are busy).

#include <map>
#include <string>

#include "base/raw_json.h"

namespace ipc {

struct HealthCheckResponse {
  int active_tasks = 0;                         // "active_tasks"
  std::map<std::string, base::RawJson> extra{};  // "extra", passed on unread
};

}  // namespace ipc
