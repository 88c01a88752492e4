#pragma once
// The agent's configuration file record.
//
// JSON keys, in file order: "api", "interval", "key", "group_uuid",
// "proxy", "update_channel", "updates_url"; the last four are omitted when
// empty. Unknown keys are ignored when reading.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace models {

struct Config {
  std::string api{};             // "api": base address of the appliance
  std::int64_t interval = 0;     // "interval": report interval in seconds
  std::string key{};             // "key": the agent key (a secret: never log it)
  std::string group_uuid{};      // "group_uuid", omitted when empty
  std::string proxy{};           // "proxy", omitted when empty; may carry credentials
  std::string update_channel{};  // "update_channel", omitted when empty
  std::string updates_url{};     // "updates_url", omitted when empty

  friend bool operator==(const Config&, const Config&) = default;
};

void to_json(base::OrderedJson& j, const Config& c);

// Decodes one JSON object. Missing or null members stay empty; a member of
// the wrong type (a string where a number belongs, a fraction as the
// interval) or text that is not a JSON object fails. Errors name the
// member, never its value.
base::Result<Config> ParseConfig(std::string_view json);

// The file form: indented by two spaces, one key per line, a final newline.
std::string EncodeConfig(const Config& c);

}  // namespace models
