/*
 * Maps the configuration record to its JSON keys and defines the codec that reads and writes it.
 */
#include "models/config.h"

#include "models/codec_json.h"

namespace models {

// List order is file order. "interval" is written even when 0, and "configuration" appears in
// error messages as "decode configuration".
constexpr auto CodecFields(codec::Tag<Config>) {
  using codec::Field;
  using codec::kOmitEmpty;
  return codec::Record("Config", "configuration",
                       Field{"api", &Config::api},
                       Field{"interval", &Config::interval},
                       Field{"key", &Config::key},
                       Field{"group_uuid", &Config::group_uuid, kOmitEmpty},
                       Field{"proxy", &Config::proxy, kOmitEmpty},
                       Field{"update_channel", &Config::update_channel, kOmitEmpty},
                       Field{"updates_url", &Config::updates_url, kOmitEmpty});
}

}  // namespace models

QUORVEL_CODEC_DEFINE(models::Config);
