#pragma once
// The WebSocket client's view of whatever carries out component actions
// (the agent's component registry). Kept free of the client's own headers so
// that the agent can implement it without pulling the WebSocket library in.

#include "base/error.h"
#include "models/component_action.h"

namespace websocket {

class ComponentActionHandler {
 public:
  virtual ~ComponentActionHandler() = default;
  // Carries out one action; the client turns the result into the success
  // flag and error text of its response. Runs on a task of the client's own.
  virtual base::Status HandleComponentAction(const models::ComponentActionMessage& message) = 0;
};

}  // namespace websocket
