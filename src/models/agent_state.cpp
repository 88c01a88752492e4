/*
 * Defines the JSON form of AgentState: the table sets key names and their order, and an empty
 * tenant_uuid leaves no key behind.
 */
#include "models/agent_state.h"

#include "models/codec_json.h"

namespace models {

constexpr auto CodecFields(codec::Tag<AgentState>) {
  using codec::Field;
  return codec::Record("AgentState", "agent state",
                       Field{"uuid", &AgentState::uuid},
                       Field{"tenant_uuid", &AgentState::tenant_uuid, codec::kOmitEmpty},
                       Field{"report_mode", &AgentState::report_mode});
}

}  // namespace models

QUORVEL_CODEC_DEFINE(models::AgentState);
