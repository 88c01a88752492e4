#pragma once
// The agent's configuration file: load, repair, save and the sample.
//
// The file is the indented JSON form of models::Config (mode 0600). Load
// repairs what it can (a missing appliance address, every retired address
// part, a report interval below the minimum) in one go and writes the
// repaired record back; a missing or placeholder agent key fails the load
// and leaves the file as it is. Every write replaces the file atomically,
// so a crash during a repair never loses the agent key; when the path is a
// symbolic link, the file it names is replaced (in its own directory) and
// the link stays. The file holds the agent key: a file other users may
// read is made 0600 at load when the agent owns it, else warned about.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/redact.h"
#include "models/config.h"

namespace config {

// Configuration file path used when the -config option is not given.
inline constexpr std::string_view kConfigPathEnv = "QUORVEL_CONFIG";
// Built-in appliance address.
inline constexpr std::string_view kDefaultAPI = "https://appliance.quorvel.io";
// An address part the appliance no longer answers under, and its successor.
inline constexpr std::string_view kRetiredAPIPart = "api.quorvel.io";
inline constexpr std::string_view kCurrentAPIPart = "appliance.quorvel.io";
// Smallest report interval, seconds.
inline constexpr std::int64_t kMinInterval = 300;
// The agent key the sample carries; a configuration with it does not start.
inline constexpr std::string_view kSampleKey = "REPLACE-WITH-YOUR-AGENT-KEY";
// File name used relative to the working directory when the configuration
// directory does not exist.
inline constexpr std::string_view kFallbackConfigFile = "config.json";

// The key is missing or empty.
extern const base::Error ErrMissingKey;
// The key is still the sample placeholder.
extern const base::Error ErrPlaceholderKey;

// $QUORVEL_CONFIG when set and not empty; else <config dir>/config.json
// when the configuration directory exists; else "config.json" relative to
// the working directory.
std::string DefaultConfigPath();

struct ManagerOptions {
  std::string default_api{kDefaultAPI};
  std::string retired_api_part{kRetiredAPIPart};
  std::string current_api_part{kCurrentAPIPart};
  std::int64_t min_interval = kMinInterval;
};

class Manager {
 public:
  // `config_path` empty means DefaultConfigPath().
  explicit Manager(std::string config_path, ManagerOptions options = {});

  const std::string& ConfigPath() const { return config_path_; }
  // The file a write replaces: ConfigPath(), or the file it links to.
  std::string WritePath() const;

  // Reads, decodes and repairs the file; a repaired record is saved before
  // it is returned. A file other users may read is made 0600 first (one
  // warning), or, when the agent does not own it, warned about. Fails when the file is missing, unreadable or not a
  // configuration, when the key is missing or the placeholder (file left
  // untouched), or when a needed repair cannot be saved.
  base::Result<models::Config> Load();

  // Repairs `config` and writes it (directory created 0755, file replaced
  // atomically, mode 0600). Fails like Load for the key, or with the write error.
  base::Status Save(const models::Config& config);

  // Creates the sample configuration (default address, minimum interval,
  // placeholder key; mode 0600, directory created 0755). Fails, writing
  // nothing, when a file (or link) is at the configuration path already.
  base::Status GenerateSample();

 private:
  // Repairs `config` in place; true when something changed. Fails for the key.
  base::Result<bool> ValidateAndFix(models::Config& config) const;
  base::Status Write(const models::Config& config, bool report);
  // Makes the file private when other users may read it (see Load).
  void KeepPrivate() const;

  std::string config_path_;
  ManagerOptions options_;
};

}  // namespace config
