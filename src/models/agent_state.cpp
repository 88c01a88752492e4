#include "models/agent_state.h"

namespace models {

void to_json(base::OrderedJson& j, const AgentState& s) {
  j = base::OrderedJson::object();
  j["uuid"] = s.uuid;
  base::SetOmitEmpty(j, "tenant_uuid", s.tenant_uuid);
  j["report_mode"] = s.report_mode;
}

std::string EncodeAgentState(const AgentState& s) {
  base::OrderedJson j;
  to_json(j, s);
  return base::DumpJson(j);
}

base::Result<AgentState> ParseAgentState(std::string_view json) {
  auto parsed = base::ParseJson(json);
  if (!parsed) return base::FailWrap(parsed.error(), "decode agent state");
  if (!parsed->is_object()) return base::Fail("decode agent state: not a JSON object");
  AgentState s;
  struct Member {
    const char* key;
    std::string* target;
  } members[] = {{"uuid", &s.uuid}, {"tenant_uuid", &s.tenant_uuid}, {"report_mode", &s.report_mode}};
  for (const auto& m : members) {
    auto it = parsed->find(m.key);
    if (it == parsed->end() || it->is_null()) continue;
    if (!it->is_string()) return base::Failf("decode agent state: member \"{}\" is not a string", m.key);
    *m.target = it->get<std::string>();
  }
  return s;
}

}  // namespace models
