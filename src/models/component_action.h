#pragma once
// A component action the appliance sends over the WebSocket ("type"
// "component_action") and the agent's answer to it (docs/protocol.md,
// "WebSocket").

#include <cstdint>
#include <string>
#include <string_view>

#include "models/codec.h"

namespace models {

// The actions a component action may name, compared exactly.
inline constexpr const char* kComponentActions[] = {"restart", "stop", "start", "check_update"};

// True when `action` is one of kComponentActions (exact bytes: "Start" is not).
bool IsValidComponentAction(std::string_view action);

// The "type" of the agent's answer.
inline constexpr std::string_view kComponentActionResponseType = "component_action_response";

// appliance -> agent
struct ComponentActionMessage {
  std::string type{};        // "type"
  std::string vm_uuid{};     // "vm_uuid"
  std::string component{};   // "component": short name or executable name; "agent" for the agent itself
  std::string action{};      // "action"
  std::string request_id{};  // "request_id"
  std::int64_t timeout = 0;  // "timeout", omitted when 0; carried, not used
  friend bool operator==(const ComponentActionMessage&, const ComponentActionMessage&) = default;
};

// agent -> appliance
struct ComponentActionResponse {
  std::string type{};        // "type": kComponentActionResponseType
  std::string vm_uuid{};     // "vm_uuid"   } copied from
  std::string component{};   // "component" } the request
  std::string action{};      // "action"    }
  std::string request_id{};  // "request_id"}
  bool success = false;      // "success"
  std::string error{};       // "error", omitted when empty
  friend bool operator==(const ComponentActionResponse&, const ComponentActionResponse&) = default;
};

}  // namespace models

QUORVEL_CODEC_DECLARE(models::ComponentActionMessage);
QUORVEL_CODEC_DECLARE(models::ComponentActionResponse);
