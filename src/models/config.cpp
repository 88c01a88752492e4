#include "models/config.h"

#include <fmt/format.h>

#include "models/record_fields.h"

namespace models {
namespace {

base::Status ReadMember(const base::Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) return base::Failf("member \"{}\" is not a string", key);
  out = it->get<std::string>();
  return base::Ok();
}

base::Status ReadMember(const base::Json& j, const char* key, std::int64_t& out) {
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

using fields::Field;
using fields::kOmitEmpty;

constexpr std::tuple kConfigFields{
    Field{"api", &Config::api},
    Field{"interval", &Config::interval},
    Field{"key", &Config::key},
    Field{"group_uuid", &Config::group_uuid, kOmitEmpty},
    Field{"proxy", &Config::proxy, kOmitEmpty},
    Field{"update_channel", &Config::update_channel, kOmitEmpty},
    Field{"updates_url", &Config::updates_url, kOmitEmpty},
};

}  // namespace

void to_json(base::OrderedJson& j, const Config& c) { fields::WriteFields(j, c, kConfigFields); }

base::Result<Config> ParseConfig(std::string_view json) {
  auto parsed = base::ParseJson(json);
  if (!parsed) return base::FailWrap(parsed.error(), "decode configuration");
  const base::Json& j = *parsed;
  if (!j.is_object()) return base::Fail("decode configuration: not a JSON object");
  Config c;
  // The first member in file order that fails names the error.
  base::Status st = base::Ok();
  fields::ReadFields(j, c, kConfigFields, [&st](const base::Json& in, const char* key, auto& out) {
    if (st) st = ReadMember(in, key, out);
  });
  if (!st) return base::FailWrap(st.error(), "decode configuration");
  return c;
}

std::string EncodeConfig(const Config& c) {
  base::OrderedJson j;
  to_json(j, c);
  return base::DumpJson(j, 2) + "\n";
}

}  // namespace models
