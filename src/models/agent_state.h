#pragma once
// The agent-state file record (agent-state.json in the run directory):
// {"uuid", "tenant_uuid" (omitted when empty), "report_mode"}.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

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

void to_json(base::OrderedJson& j, const AgentState& s);
// Compact JSON in field order.
std::string EncodeAgentState(const AgentState& s);
// Decodes one JSON object; missing members stay empty; a member of the
// wrong type or text that is not an object fails (never quoting the input).
base::Result<AgentState> ParseAgentState(std::string_view json);

}  // namespace models
