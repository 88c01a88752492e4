#pragma once
// The agent-state file record (agent-state.json in the run directory):
// {"uuid", "tenant_uuid" (omitted when empty), "report_mode"}.

#include <string>
#include <string_view>

#include "base/error.h"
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

// Compact JSON in field order (models::Encode).
std::string EncodeAgentState(const AgentState& s);
// models::Decode<AgentState>.
base::Result<AgentState> ParseAgentState(std::string_view json);

}  // namespace models

QUORVEL_CODEC_DECLARE(models::AgentState);
