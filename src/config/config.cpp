#include "config/config.h"

#include <sys/stat.h>

#include <cstdlib>

#include "base/file.h"
#include "base/path.h"
#include "logger/logger.h"
#include "paths/paths.h"
#include "sentry/sentry.h"

namespace config {

const base::Error ErrMissingKey("the configuration has no agent key");
const base::Error ErrPlaceholderKey("the configuration still holds the sample agent key; enter the real agent key");

namespace {

// Reports a failure of the configuration package (tags: reporting part,
// operation, failing step).
void Report(const base::Error& err, std::string_view operation, std::string_view step) {
  sentry::CaptureError(err, {{sentry::kTagComponent, "config"},
                             {"operation", std::string(operation)},
                             {sentry::kTagStep, std::string(step)}});
}

}  // namespace

std::string DefaultConfigPath() {
  if (const char* env = std::getenv(std::string(kConfigPathEnv).c_str()); env != nullptr && *env != '\0') {
    return env;
  }
  const std::string joined = base::JoinPath({paths::ConfigDir(), paths::kConfigFileName});
  struct stat st {};
  if (::stat(base::Dir(joined).c_str(), &st) != 0) return std::string(kFallbackConfigFile);
  return joined;
}

Manager::Manager(std::string config_path, ManagerOptions options)
    : config_path_(config_path.empty() ? DefaultConfigPath() : std::move(config_path)), options_(std::move(options)) {}

base::Result<models::Config> Manager::Load() {
  logger::Infof("loading configuration from {}", config_path_);
  struct stat st {};
  if (::stat(config_path_.c_str(), &st) != 0) {
    logger::Errorf("configuration file {} not found", config_path_);
    base::Error err = base::Errorf("configuration file not found: {}", config_path_);
    Report(err, "load", "stat");
    return base::Fail(err);
  }
  auto text = base::ReadFile(config_path_);
  if (!text) {
    logger::Errorf("cannot read configuration file {}: {}", config_path_, text.error());
    return base::FailWrap(text.error(), "read configuration file {}", config_path_);
  }
  auto cfg = models::Decode<models::Config>(*text);
  if (!cfg) {
    logger::Errorf("cannot decode configuration file {}: {}", config_path_, cfg.error());
    Report(cfg.error(), "load", "decode");
    return base::FailWrap(cfg.error(), "configuration file {}", config_path_);
  }
  auto changed = ValidateAndFix(*cfg);
  if (!changed) {
    logger::Errorf("invalid configuration in {}: {}", config_path_, changed.error());
    Report(changed.error(), "load", "validate");
    return base::FailWrap(changed.error(), "invalid configuration in {}", config_path_);
  }
  if (*changed) {
    logger::Infof("saving the repaired configuration to {}", config_path_);
    if (auto saved = Write(*cfg, true); !saved) {
      logger::Errorf("cannot save the repaired configuration: {}", saved.error());
      Report(saved.error(), "load", "validate");
      return base::FailWrap(saved.error(), "save repaired configuration");
    }
  } else {
    logger::Debugf("configuration is valid");
  }
  logger::Infof("configuration loaded");
  logger::Debugf("configuration: api={} interval={}s proxy={}", RedactURL(cfg->api), cfg->interval,
                 RedactURL(cfg->proxy));
  return cfg;
}

base::Result<bool> Manager::ValidateAndFix(models::Config& c) const {
  logger::Debugf("validating configuration");
  bool changed = false;
  if (c.api.empty()) {
    c.api = options_.default_api;
    logger::Warnf("configuration has no appliance address; using the default {}", c.api);
    changed = true;
  }
  if (!options_.retired_api_part.empty()) {
    if (auto pos = c.api.find(options_.retired_api_part); pos != std::string::npos) {
      std::string old = c.api;
      c.api.replace(pos, options_.retired_api_part.size(), options_.current_api_part);
      logger::Warnf("appliance address {} is retired; using {}", RedactURL(old), RedactURL(c.api));
      changed = true;
    }
  }
  if (c.interval < options_.min_interval) {
    logger::Warnf("report interval {}s is below the minimum; using {}s", c.interval, options_.min_interval);
    c.interval = options_.min_interval;
    changed = true;
  }
  if (c.key.empty()) {
    logger::Errorf("{}", ErrMissingKey);
    return base::Fail(ErrMissingKey);
  }
  if (c.key == kSampleKey) {
    logger::Errorf("{}", ErrPlaceholderKey);
    return base::Fail(ErrPlaceholderKey);
  }
  if (!c.proxy.empty()) logger::Debugf("proxy: {}", RedactURL(c.proxy));
  return changed;
}

base::Status Manager::Write(const models::Config& c, bool report) {
  const std::string dir = base::Dir(config_path_);
  if (auto st = base::MakeDirs(dir, 0755); !st) {
    logger::Errorf("cannot create configuration directory {}: {}", dir, st.error());
    return base::FailWrap(st.error(), "create configuration directory {}", dir);
  }
  const std::string data = models::Encode(c, models::Layout::kIndented);
  if (auto st = base::WriteFileAtomic(config_path_, data, 0600); !st) {
    logger::Errorf("cannot write configuration file {}: {}", config_path_, st.error());
    if (report) Report(st.error(), "save", "write");
    return base::FailWrap(st.error(), "write configuration file {}", config_path_);
  }
  logger::Infof("configuration saved to {}", config_path_);
  logger::Debugf("wrote {} bytes to {}", data.size(), config_path_);
  return base::Ok();
}

base::Status Manager::Save(const models::Config& config) {
  logger::Infof("saving configuration to {}", config_path_);
  models::Config c = config;
  auto changed = ValidateAndFix(c);
  if (!changed) {
    logger::Errorf("refusing to save an invalid configuration: {}", changed.error());
    return base::FailWrap(changed.error(), "invalid configuration");
  }
  return Write(c, true);
}

base::Status Manager::GenerateSample() {
  logger::Infof("writing a sample configuration to {}", config_path_);
  models::Config c{.api = options_.default_api, .interval = options_.min_interval, .key = std::string(kSampleKey)};
  QV_CHECK(Write(c, false));
  logger::Infof("sample configuration written to {}", config_path_);
  return base::Ok();
}

}  // namespace config
