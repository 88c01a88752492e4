#pragma once
// A component action the appliance sends over the WebSocket ("type"
// "component_action") and the agent's answer to it. Plain records: the
// WebSocket client decodes and encodes them with the record codec.

#include <string>

namespace models {

// The actions a component action may name, compared exactly.
inline constexpr const char* kComponentActions[] = {"restart", "stop", "start", "check_update"};

// appliance -> agent
struct ComponentActionMessage {
  std::string type{};        // "type"
  std::string vm_uuid{};     // "vm_uuid"
  std::string component{};   // "component": short name or executable name; "agent" for the agent itself
  std::string action{};      // "action"
  std::string request_id{};  // "request_id"
  long long timeout = 0;     // "timeout", omitted when 0; carried, not used
};

// agent -> appliance
struct ComponentActionResponse {
  std::string type{};        // "type": the fixed response type
  std::string vm_uuid{};     // "vm_uuid"   } copied from
  std::string component{};   // "component" } the request
  std::string action{};      // "action"    }
  std::string request_id{};  // "request_id"}
  bool success = false;      // "success"
  std::string error{};       // "error", omitted when empty
};

}  // namespace models
