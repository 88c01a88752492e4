#pragma once
// The agent-state file record (agent-state.json in the run directory):
// {"uuid", "tenant_uuid" (omitted when empty), "report_mode"}.

#include <string>
#include <string_view>

#include "models/codec.h"

namespace models {

// Report modes: after a successful fetch of the server configuration, and
// after a failed one.
inline constexpr std::string_view kReportModeNormal = "normal";
inline constexpr std::string_view kReportModeFallback = "fallback";

struct AgentState {
  std::string uuid{};         // "uuid"
  std::string tenant_uuid{};  // "tenant_uuid", omitted when empty
  std::string report_mode{};  // "report_mode"

  friend bool operator==(const AgentState&, const AgentState&) = default;
};

}  // namespace models

// The file holds models::Encode(state), compact.
QUORVEL_CODEC_DECLARE(models::AgentState);
