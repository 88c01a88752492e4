#pragma once
// A component's answer to a health check over the pipe (the actions and
// tunnels components report whether they are busy).

#include <cstdint>
#include <map>
#include <string>

#include "base/raw_json.h"
#include "base/time.h"
#include "models/codec.h"

namespace ipc {

struct HealthCheckRequest {
  base::Time timestamp{};  // "timestamp": the agent's time, UTC
};

struct HealthCheckResponse {
  bool healthy = false;                          // "healthy"
  std::string status{};                          // "status": the component's status word
  std::int64_t uptime = 0;                       // "uptime", nanoseconds
  base::Time last_activity{};                    // "last_activity", omitted when zero
  std::int64_t active_tasks = 0;                 // "active_tasks": busy while above 0
  double memory_usage_mb = 0;                    // "memory_usage_mb", omitted when 0
  std::string version{};                         // "version"
  std::map<std::string, base::RawJson> extra{};  // "extra", omitted when empty; passed on unread
};

}  // namespace ipc

QUORVEL_CODEC_DECLARE(ipc::HealthCheckRequest);
QUORVEL_CODEC_DECLARE(ipc::HealthCheckResponse);
