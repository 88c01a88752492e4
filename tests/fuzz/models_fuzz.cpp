// The records the agent reads from outside: the appliance's answers (server
// configuration, agent state), the WebSocket link's messages (component
// actions, subscription answers, heartbeats, monitoring settings and
// commands), and the inventory rows of the cache files. Each decoded
// record encodes to a text that decodes to the same encoding.
//
// Input: one byte choosing the record, then the JSON document.

#include <cstdint>

#include "fuzz_support.h"
#include "models/agent_state.h"
#include "models/codec.h"
#include "models/component_action.h"
#include "models/monitoring.h"
#include "models/package.h"
#include "models/server_config.h"
#include "models/subscription.h"

namespace {

template <class T>
void RoundTrip(std::string_view json, bool ignore_case) {
  models::DecodeOptions o;
  o.ignore_key_case = ignore_case;
  auto v = models::Decode<T>(json, o);
  if (!v) return;
  const std::string once = models::Encode(*v);
  auto again = models::Decode<T>(once);
  fuzz::Check(again.has_value(), "an encoded record decodes", once);
  fuzz::Check(models::Encode(*again) == once, "encode/decode round trip", once);
}

template <class T>
void ListRoundTrip(std::string_view json, bool ignore_case) {
  models::DecodeOptions o;
  o.ignore_key_case = ignore_case;
  auto v = models::DecodeList<T>(json, o);
  if (!v) return;
  std::string once = "[";
  for (std::size_t i = 0; i < v->size(); ++i) once += (i ? "," : "") + models::Encode((*v)[i]);
  once += "]";
  auto again = models::DecodeList<T>(once);
  fuzz::Check(again && again->size() == v->size(), "an encoded list decodes", once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view json = fuzz::AsText(data + 1, size - 1);
  const bool ignore_case = (data[0] & 0x80) != 0;
  switch (data[0] % 10) {
    case 0: RoundTrip<models::ServerConfig>(json, ignore_case); break;
    case 1: RoundTrip<models::AgentState>(json, ignore_case); break;
    case 2: RoundTrip<models::ComponentActionMessage>(json, ignore_case); break;
    case 3: RoundTrip<models::SubscriptionResponse>(json, ignore_case); break;
    case 4: RoundTrip<models::HeartbeatMessage>(json, ignore_case); break;
    case 5: RoundTrip<models::MonitoringConfig>(json, ignore_case); break;
    case 6: RoundTrip<models::MonitoringCommandMessage>(json, ignore_case); break;
    case 7: ListRoundTrip<models::Package>(json, ignore_case); break;
    case 8: ListRoundTrip<models::Update>(json, ignore_case); break;
    default: RoundTrip<models::ComponentActionResponse>(json, ignore_case); break;
  }
  return 0;
}
