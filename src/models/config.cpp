#include "models/config.h"

#include <fmt/format.h>

namespace models {
namespace {

base::Status ReadString(const base::Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) return base::Failf("member \"{}\" is not a string", key);
  out = it->get<std::string>();
  return base::Ok();
}

base::Status ReadInt(const base::Json& j, const char* key, std::int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (it->is_number_unsigned()) {
    if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return base::Failf("member \"{}\" is out of range", key);
    out = static_cast<std::int64_t>(it->get<std::uint64_t>());
    return base::Ok();
  }
  if (!it->is_number_integer()) return base::Failf("member \"{}\" is not an integer", key);
  out = it->get<std::int64_t>();
  return base::Ok();
}

}  // namespace

void to_json(base::OrderedJson& j, const Config& c) {
  j = base::OrderedJson::object();
  j["api"] = c.api;
  j["interval"] = c.interval;
  j["key"] = c.key;
  base::SetOmitEmpty(j, "group_uuid", c.group_uuid);
  base::SetOmitEmpty(j, "proxy", c.proxy);
  base::SetOmitEmpty(j, "update_channel", c.update_channel);
  base::SetOmitEmpty(j, "updates_url", c.updates_url);
}

base::Result<Config> ParseConfig(std::string_view json) {
  auto parsed = base::ParseJson(json);
  if (!parsed) return base::FailWrap(parsed.error(), "decode configuration");
  const base::Json& j = *parsed;
  if (!j.is_object()) return base::Fail("decode configuration: not a JSON object");
  Config c;
  for (auto st : {ReadString(j, "api", c.api), ReadInt(j, "interval", c.interval), ReadString(j, "key", c.key),
                  ReadString(j, "group_uuid", c.group_uuid), ReadString(j, "proxy", c.proxy),
                  ReadString(j, "update_channel", c.update_channel),
                  ReadString(j, "updates_url", c.updates_url)}) {
    if (!st) return base::FailWrap(st.error(), "decode configuration");
  }
  return c;
}

std::string EncodeConfig(const Config& c) {
  base::OrderedJson j;
  to_json(j, c);
  return base::DumpJson(j, 2) + "\n";
}

}  // namespace models
