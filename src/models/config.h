#pragma once
// The agent's configuration file record.
//
// JSON keys, in file order: "api", "interval", "key", "group_uuid",
// "proxy", "update_channel", "updates_url"; the last four are omitted when
// empty. Unknown keys are ignored when reading. The file form is
// models::Encode(config, models::Layout::kIndented).

#include <cstdint>
#include <string>

#include "models/codec.h"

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

}  // namespace models

QUORVEL_CODEC_DECLARE(models::Config);
