// Construction of the release manager, its state accessors and events.
#include "procrun/artifact.h"

#include "base/path.h"
#include "os/platform_names.h"
#include "procrun/artifact_internal.h"

namespace procrun {
using namespace artifact_internal;

// Checks the required settings in order and reports the first one missing, then fills in defaults
// for the optional ones. The config is taken by value, so the defaults do not reach the caller's
// copy.
base::Result<std::shared_ptr<ArtifactManager>> NewArtifactManager(ArtifactConfig c) {
  if (c.component.empty()) return base::Fail("release manager: component name is required");
  if (c.base_url.empty()) return base::Fail("release manager: base URL is required");
  if (c.manifest_path.empty()) return base::Fail("release manager: manifest path is required");
  if (c.binary_name.empty()) return base::Fail("release manager: binary name is required");
  if (c.component_dir.empty()) return base::Fail("release manager: component directory is required");
  if (!c.artifact_name) return base::Fail("release manager: artifact name function is required");
  // From here on, zero or a negative number means "use the default", so these limits cannot be
  // switched off by setting them to 0.
  if (c.keep_versions <= 0) c.keep_versions = 3;
  // The shift by 20 counts in MiB: 100 becomes 104857600 bytes. The 64-bit operand keeps the
  // arithmetic wide whatever the size of int.
  if (c.max_download_bytes <= 0) c.max_download_bytes = std::int64_t{100} << 20;
  if (c.download_attempts <= 0) c.download_attempts = 3;
  if (c.manifest_cache_ttl <= std::chrono::nanoseconds::zero()) c.manifest_cache_ttl = std::chrono::seconds(60);
  if (c.manifest_timeout <= std::chrono::nanoseconds::zero()) c.manifest_timeout = std::chrono::seconds(30);
  if (c.manifest_max_bytes <= 0) c.manifest_max_bytes = std::int64_t{4} << 20;
  if (c.download_connect_timeout <= std::chrono::nanoseconds::zero()) c.download_connect_timeout = std::chrono::seconds(30);
  if (c.download_low_speed_bytes <= 0) c.download_low_speed_bytes = 1024;
  if (c.download_low_speed_time <= std::chrono::nanoseconds::zero()) c.download_low_speed_time = std::chrono::seconds(60);
  // Unlike the durations above, zero is kept here as a valid unit; only a negative value is
  // replaced by one second.
  if (c.retry_delay_unit < std::chrono::nanoseconds::zero()) c.retry_delay_unit = std::chrono::seconds(1);
  if (c.zstd_window_log_max <= 0) c.zstd_window_log_max = kDefaultZstdWindowLogMax;
  if (c.remembered_rejections <= 0) c.remembered_rejections = 8;
  if (!c.logger) c.logger = NewNoopLogger();
  if (!c.http_client) c.http_client = httpclient::NewHTTPClient();
  if (c.clock == nullptr) c.clock = &base::SystemClock();
  return std::make_shared<ArtifactManager>(std::move(c));
}

// The other members are built from cfg_, not from the parameter, which has been moved from by
// then; cfg_ must therefore stay declared before them in the class.
ArtifactManager::ArtifactManager(ArtifactConfig config)
    : cfg_(std::move(config)),
      log_(cfg_.logger ? cfg_.logger : NewNoopLogger()),
      client_(cfg_.http_client),
      clock_(cfg_.clock ? cfg_.clock : &base::SystemClock()),
      active_path_(base::JoinPath({cfg_.component_dir, cfg_.binary_name + std::string(os::ExecutableSuffix())})) {
  // The scan comes last, so it looks at the directory only after the stale work files and an
  // interrupted switch have been dealt with.
  RemoveStaleWorkFiles();
  RecoverSwitch();
  ScanInstalled();
}

// Blocks until the background work is done, since the members are destroyed right after this body.
// WaitBackground is the variant with a time limit.
ArtifactManager::~ArtifactManager() { background_.Wait(); }

base::Time ArtifactManager::Now() const { return base::Time::FromSystem(clock_->Now()); }

std::string ArtifactManager::ActivePath() const { return active_path_; }

// Returns a copy made under the lock, so the caller's string is unaffected by a later change of
// binary_path_.
std::string ArtifactManager::CurrentBinaryPath() const {
  std::lock_guard lock(mu_);
  return binary_path_;
}

// The last check time is cleared together with the manifest and its fetch time, under one lock, so
// that no other holder of mu_ sees them half reset.
void ArtifactManager::InvalidateManifestCache() {
  std::lock_guard lock(mu_);
  last_check_ = base::Time();
  manifest_cache_.reset();
  manifest_fetched_at_ = base::Time();
}

bool ArtifactManager::HasPendingUpdate() const {
  std::lock_guard lock(mu_);
  return pending_.has_value();
}

std::vector<std::string> ArtifactManager::RejectedBuildIDs() const {
  std::lock_guard lock(mu_);
  return rejected_;
}

bool ArtifactManager::WaitBackground(std::chrono::nanoseconds timeout) { return background_.WaitFor(timeout); }

void ArtifactManager::RecordError(const std::string& message) {
  {
    // The inner scope ends the lock before the logger is called, so slow logging does not hold up
    // other users of mu_.
    std::lock_guard lock(mu_);
    last_error_ = message;
  }
  log_->Warnf("{}: {}", cfg_.component, message);
}

void ArtifactManager::Emit(EventType type, std::string error, std::string build_id, std::string version) {
  // The event bus is optional; without one the event is dropped silently.
  if (!cfg_.event_bus) return;
  Event e;
  e.type = type;
  e.runner = cfg_.component;
  e.error = std::move(error);
  e.build_id = std::move(build_id);
  e.version = std::move(version);
  cfg_.event_bus->Emit(std::move(e));
}

// Announces the failure and hands the same error back, so a caller can report and return it in one
// expression. It does not touch last_error_, which is RecordError's task.
base::Error ArtifactManager::Failed(const base::Error& err, const std::string& build_id, const std::string& version) {
  Emit(EventType::kArtifactFailed, err.message(), build_id, version);
  return err;
}

}  // namespace procrun
