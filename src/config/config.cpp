/*
 * Loads, repairs and saves the agent's configuration file, which holds its key. Load narrows the
 * file's permissions, reads and decodes it and passes it through ValidateAndFix; if that changed a
 * field, Write stores the result at once. Save runs the same validation on a copy before writing.
 * Both write through symbolic links to the file they name, whereas GenerateSample only ever
 * creates a new file. Failures come back as errors with context, and some are also reported to
 * Sentry.
 */
#include "config/config.h"

#include <cerrno>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/file.h"
#include "base/path.h"
#include "logger/logger.h"
#include "os/file_access.h"
#include "paths/paths.h"
#include "sentry/sentry.h"

namespace config {

// What ValidateAndFix cannot repair: an address or interval has a default to fall back on, a key
// has none.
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

// Symbolic links followed at most, as the system does.
constexpr int kMaxLinks = 40;

// Replaces every occurrence of `from` in `text`, left to right, never
// looking into what was put in; the number replaced.
int ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so it ends even when `to` contains `from`: "a" to
  // "aa" turns "aba" into "aabaa" and returns 2. An empty `from` would match at every position
  // without end; the caller rules it out.
  int n = 0;
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
    ++n;
  }
  return n;
}

}  // namespace

std::string DefaultConfigPath() {
  // A variable that is set but empty counts as unset. A set one is returned as it is, without a
  // look at the file.
  if (const char* env = std::getenv(std::string(kConfigPathEnv).c_str()); env != nullptr && *env != '\0') {
    return env;
  }
  const std::string joined = base::JoinPath({paths::ConfigDir(), paths::kConfigFileName});
  // The directory decides, not the file: where it exists but holds no configuration yet, the
  // joined path is still the one returned.
  if (!os::GetAccess(base::Dir(joined))) return std::string(kFallbackConfigFile);
  return joined;
}

std::string Manager::WritePath() const {
  // The file a link names is written in its own directory, and the link
  // stays; a link to nothing yet names the file to create.
  std::string path = config_path_;
  // The bound ends a circle of links; after 40 hops the path reached so far is used. The usual way
  // out is the first break, at a name that is missing or is no link.
  for (int hop = 0; hop < kMaxLinks; ++hop) {
    auto link = os::GetLinkAccess(path);
    if (!link || link->kind != os::FileAccess::Kind::kSymlink) break;
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::read_symlink(path, ec);
    if (ec) break;
    // A relative target counts from the link's own directory, not from the working directory:
    // /etc/a/c.json linking to d.json means /etc/a/d.json.
    path = target.is_absolute() ? base::CleanPath(target.string())
                                : base::JoinPath({base::Dir(path), target.string()});
  }
  return path;
}

// Tries to close the file to other users. Nothing is returned, because a file that stays open to
// others is worth a warning but does not keep Load from going on.
void Manager::KeepPrivate() const {
  auto access = os::GetAccess(config_path_);
  if (!access || !access->OpenToOthers()) return;
  if (!access->owned_by_current_user) {
    logger::Warnf("configuration file {} holds the agent key and other users may read it ({}); "
                  "the agent does not own it and leaves it as it is",
                  config_path_, access->Describe());
    return;
  }
  if (auto st = os::SetMode(config_path_, 0600); !st) {
    logger::Warnf("configuration file {} holds the agent key and other users may read it ({}): {}", config_path_,
                  access->Describe(), st.error());
    return;
  }
  // `access` was read before the mode changed, so the line tells how open the file had been.
  logger::Warnf("configuration file {} holds the agent key and other users could read it ({}); made it 0600",
                config_path_, access->Describe());
}

// An empty path selects the default. It is resolved once, here, so a later change of the
// environment does not move the file under a running manager.
Manager::Manager(std::string config_path, ManagerOptions options)
    : config_path_(config_path.empty() ? DefaultConfigPath() : std::move(config_path)), options_(std::move(options)) {}

base::Result<models::Config> Manager::Load() {
  logger::Infof("loading configuration from {}", config_path_);
  if (!os::GetAccess(config_path_)) {
    logger::Errorf("configuration file {} not found", config_path_);
    base::Error err = base::Errorf("configuration file not found: {}", config_path_);
    Report(err, "load", "stat");
    return base::Fail(err);
  }
  // Done before the read, so that the key's file is narrowed even if its content then proves
  // invalid.
  KeepPrivate();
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
    // A repair that cannot be stored fails the whole load, even though the repaired values are at
    // hand.
    if (auto saved = Write(*cfg, true); !saved) {
      logger::Errorf("cannot save the repaired configuration: {}", saved.error());
      Report(saved.error(), "load", "validate");
      return base::FailWrap(saved.error(), "save repaired configuration");
    }
  } else {
    logger::Debugf("configuration is valid");
  }
  logger::Infof("configuration loaded");
  // The addresses pass through RedactURL, since a URL can carry a user name and password; the key
  // is left out.
  logger::Debugf("configuration: api={} interval={}s proxy={}", RedactURL(cfg->api), cfg->interval,
                 RedactURL(cfg->proxy));
  return cfg;
}

// Repairs `c` in place and returns whether anything changed. When the key is refused, `c` may
// already be partly repaired, so callers must drop it on failure, as Load and Save do.
base::Result<bool> Manager::ValidateAndFix(models::Config& c) const {
  logger::Debugf("validating configuration");
  bool changed = false;
  if (c.api.empty()) {
    c.api = options_.default_api;
    logger::Warnf("configuration has no appliance address; using the default {}", c.api);
    changed = true;
  }
  if (!options_.retired_api_part.empty()) {
    // Every occurrence at once, so that one load leaves a stable file.
    std::string old = c.api;
    // The default filled in above passes through here too. `old` is copied first because the
    // replacement works on c.api itself, and the warning shows both.
    if (ReplaceAll(c.api, options_.retired_api_part, options_.current_api_part) > 0) {
      logger::Warnf("appliance address {} is retired; using {}", RedactURL(old), RedactURL(c.api));
      changed = true;
    }
  }
  // With a minimum of 60, for example, 0 and 59 become 60 while 60 stays and counts as unchanged.
  if (c.interval < options_.min_interval) {
    logger::Warnf("report interval {}s is below the minimum; using {}s", c.interval, options_.min_interval);
    c.interval = options_.min_interval;
    changed = true;
  }
  if (c.key.empty()) {
    logger::Errorf("{}", ErrMissingKey);
    return base::Fail(ErrMissingKey);
  }
  // Only the exact sample text is caught; any other key that is not empty passes.
  if (c.key == kSampleKey) {
    logger::Errorf("{}", ErrPlaceholderKey);
    return base::Fail(ErrPlaceholderKey);
  }
  if (!c.proxy.empty()) logger::Debugf("proxy: {}", RedactURL(c.proxy));
  return changed;
}

base::Status Manager::Write(const models::Config& c, bool report) {
  // Resolved first, so that the directory created below is the one of the real file and the write
  // does not land on the link. `report` governs only whether a failed write goes to Sentry.
  const std::string path = WritePath();
  const std::string dir = base::Dir(path);
  if (auto st = base::MakeDirs(dir, 0755); !st) {
    logger::Errorf("cannot create configuration directory {}: {}", dir, st.error());
    return base::FailWrap(st.error(), "create configuration directory {}", dir);
  }
  const std::string data = models::Encode(c, models::Layout::kIndented);
  if (auto st = base::WriteFileAtomic(path, data, 0600); !st) {
    logger::Errorf("cannot write configuration file {}: {}", path, st.error());
    if (report) Report(st.error(), "save", "write");
    return base::FailWrap(st.error(), "write configuration file {}", path);
  }
  if (path != config_path_) {
    logger::Infof("configuration saved to {} (the file {} links to)", path, config_path_);
  } else {
    logger::Infof("configuration saved to {}", path);
  }
  logger::Debugf("wrote {} bytes to {}", data.size(), path);
  return base::Ok();
}

base::Status Manager::Save(const models::Config& config) {
  logger::Infof("saving configuration to {}", config_path_);
  // The repairs go to this copy and into the file; the caller's object keeps its old values.
  // Whether anything changed does not matter here, as the file is written either way.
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
  // ValidateAndFix refuses this key, so Load fails on the sample until someone enters a real one.
  models::Config c{.api = options_.default_api, .interval = options_.min_interval, .key = std::string(kSampleKey)};
  const std::string dir = base::Dir(config_path_);
  if (auto st = base::MakeDirs(dir, 0755); !st) {
    logger::Errorf("cannot create configuration directory {}: {}", dir, st.error());
    return base::FailWrap(st.error(), "create configuration directory {}", dir);
  }
  // Created, never replaced: a file that appears meanwhile (another run at
  // the same moment, or an agent's own file) is kept as it is.
  if (auto st = base::CreateFileAtomic(config_path_, models::Encode(c, models::Layout::kIndented), 0600); !st) {
    // `As` gives null when the error holds no system error number. An existing file is an ordinary
    // outcome and gets its own message without an error line in the log; other failures are logged
    // and wrapped.
    const auto* code = st.error().As<base::Errno>();
    if (code != nullptr && code->value == EEXIST) {
      return base::Failf("a configuration file exists already at {}; it is not overwritten", config_path_);
    }
    logger::Errorf("cannot write the sample configuration {}: {}", config_path_, st.error());
    return base::FailWrap(st.error(), "write the sample configuration {}", config_path_);
  }
  logger::Infof("sample configuration written to {}", config_path_);
  return base::Ok();
}

}  // namespace config
