// Activation of a verified download, compression of the replaced build,
// pruning of old versions and the crash rollback.
#include <filesystem>
#include <system_error>

#include "base/task.h"
#include "procrun/artifact.h"
#include "procrun/artifact_internal.h"
#include "sentry/sentry.h"

namespace procrun {
namespace fs = std::filesystem;
using namespace artifact_internal;
namespace {

const base::Error ErrNothingPending("no downloaded release is pending activation");
const base::Error ErrNoPreviousVersion("no previous version to roll back to");

}  // namespace

base::Result<std::string> ArtifactManager::ActivatePendingUpdate() {
  Pending p;
  std::string old_build;
  {
    std::lock_guard lock(mu_);
    if (!pending_) return base::Fail(ErrNothingPending);
    p = std::move(*pending_);
    pending_.reset();
    // The build active now, which a rollback since the download may have changed.
    old_build = build_id_;
    previous_build_id_ = old_build == p.build_id ? std::string() : old_build;
    previous_version_ = version_;
  }
  std::unique_lock files(file_mu_);
  std::string backup;
  if (IsRegularFile(active_path_)) {
    const std::string target = (!old_build.empty() && old_build != p.build_id)
                                   ? VersionedPath(old_build)
                                   : active_path_ + std::string(kBackupSuffix);
    if (auto st = EnsureWithinDir(target, cfg_.component_dir); !st) {
      log_->Warnf("{}: keeping no copy of the replaced executable: {}", cfg_.component, st.error());
    } else {
      RemoveQuietly(target);
      if (auto st = Rename(active_path_, target); !st) {
        log_->Warnf("{}: keeping no copy of the replaced executable: {}", cfg_.component, st.error());
      } else {
        backup = target;
        // Newest first in the listing means most recently active.
        std::error_code ec;
        fs::last_write_time(target, fs::file_time_type::clock::now(), ec);
        log_->Infof("{}: replaced executable kept as {}", cfg_.component, target);
      }
    }
  }
  if (auto st = Rename(p.path, active_path_); !st) {
    if (!backup.empty()) {
      if (auto rs = Rename(backup, active_path_); !rs) {
        log_->Errorf("{}: the replaced executable cannot be restored: {}", cfg_.component, rs.error());
        sentry::CaptureError(rs.error(), {{"component", cfg_.component}, {"step", "restore_replaced_executable"}});
      }
    }
    files.unlock();
    auto err = base::Error::Wrap(st.error(), "activate release " + p.build_id);
    Emit(EventType::kArtifactFailed, err.message(), p.build_id, p.version);
    return base::Fail(err);
  }
  MakeExecutable(active_path_);
  {
    std::lock_guard lock(mu_);
    build_id_ = p.build_id;
    binary_path_ = active_path_;
    version_ = p.version;
    last_check_ = Now();
    activated_at_ = last_check_;
  }
  if (cfg_.hash_identity) {
    if (auto d = HashFile(active_path_, DigestAlgo::kBLAKE2b)) {
      std::lock_guard lock(mu_);
      identity_hash_ = *d;
    }
  }
  WriteBuildIDFile(p.build_id);
  files.unlock();
  log_->Infof("{}: activated release {} ({})", cfg_.component, p.build_id, p.version);
  Emit(EventType::kArtifactReady, {}, p.build_id, p.version);
  if (cfg_.compress_replaced && !backup.empty() && backup != active_path_ + std::string(kBackupSuffix)) {
    background_.Add();
    base::StartDetachedTask("compress-" + cfg_.binary_name, [this, backup] {
      struct Done {
        base::WaitGroup& wg;
        ~Done() { wg.Done(); }
      } done{background_};
      CompressReplacedBinary(backup);
    });
  }
  PruneOldVersions();
  return active_path_;
}

void ArtifactManager::CompressReplacedBinary(const std::string& path) {
  std::lock_guard files(file_mu_);
  if (!IsRegularFile(path)) {
    log_->Warnf("{}: {} is gone before compression", cfg_.component, path);
    return;
  }
  const std::string destination = path + std::string(kZstSuffix);
  const std::string work = WorkPath("compress");
  if (auto st = CompressFile(path, work); !st) {
    RemoveQuietly(work);
    log_->Warnf("{}: compression of {} failed: {}", cfg_.component, path, st.error());
    return;
  }
  if (auto st = Rename(work, destination); !st) {
    RemoveQuietly(work);
    log_->Warnf("{}: compression of {} failed: {}", cfg_.component, path, st.error());
    return;
  }
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) {
    log_->Warnf("{}: {} stays beside its compressed copy: {}", cfg_.component, path, ec.message());
  } else {
    log_->Debugf("{}: replaced executable compressed to {}", cfg_.component, destination);
  }
}

void ArtifactManager::PruneOldVersions() {
  std::lock_guard files(file_mu_);
  PruneLocked();
}

void ArtifactManager::PruneLocked() {
  std::string current;
  {
    std::lock_guard lock(mu_);
    current = build_id_;
  }
  auto listed = ListVersionedBinaries();
  if (!listed) return;
  std::vector<Versioned> candidates;
  for (auto& v : *listed) {
    if (v.build_id != current) candidates.push_back(std::move(v));
  }
  const auto keep = static_cast<std::size_t>(cfg_.keep_versions);
  if (candidates.size() <= keep) return;
  int removed = 0;
  for (std::size_t i = keep; i < candidates.size(); ++i) {
    std::error_code ec;
    fs::remove(candidates[i].path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      log_->Warnf("{}: cannot remove old build {}: {}", cfg_.component, candidates[i].build_id, ec.message());
      continue;
    }
    log_->Debugf("{}: removed old build {} ({})", cfg_.component, candidates[i].build_id, candidates[i].path);
    ++removed;
  }
  if (removed > 0) {
    log_->Infof("{}: removed {} old version file(s), keeping {}", cfg_.component, removed, cfg_.keep_versions);
  }
}

bool ArtifactManager::CrashRollbackDue() {
  std::lock_guard lock(mu_);
  if (cfg_.rollback_window <= std::chrono::nanoseconds::zero() || activated_at_.IsZero() ||
      previous_build_id_.empty()) {
    return false;
  }
  return Now().Sub(activated_at_) <= cfg_.rollback_window;
}

base::Result<std::string> ArtifactManager::NotifyCrash() {
  base::Time activated;
  std::string previous, crashed;
  {
    std::lock_guard lock(mu_);
    activated = activated_at_;
    previous = previous_build_id_;
    crashed = build_id_;
  }
  if (cfg_.rollback_window <= std::chrono::nanoseconds::zero() || activated.IsZero() || previous.empty()) return "";
  const auto elapsed = Now().Sub(activated);
  if (elapsed > cfg_.rollback_window) return "";
  log_->Warnf("{}: crashed {}s after activation; rolling back to {}", cfg_.component,
              std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(), previous);
  auto restored = RollbackToPrevious();
  if (!restored) return base::Fail(base::Error::Wrap(restored.error(), "roll back " + cfg_.component));
  {
    std::lock_guard lock(mu_);
    activated_at_ = base::Time();
    previous_build_id_.clear();
  }
  if (!crashed.empty() && crashed != *restored) SetRejected(crashed);
  Emit(EventType::kCrashRollback, "crashed inside the rollback window", *restored, {});
  return *restored;
}

base::Result<std::string> ArtifactManager::RollbackToPrevious() {
  std::unique_lock files(file_mu_);
  std::string current, previous, previous_version, rejected;
  {
    std::lock_guard lock(mu_);
    current = build_id_;
    previous = previous_build_id_;
    previous_version = previous_version_;
    rejected = rejected_build_id_;
  }
  auto listed = ListVersionedBinaries();
  if (!listed) return base::Fail(base::Error::Wrap(listed.error(), "list versions"));
  const Versioned* target = nullptr;
  auto pick = [&](auto pred) {
    // An uncompressed file of a build is preferred over its compressed copy.
    const Versioned* found = nullptr;
    for (const auto& v : *listed) {
      if (v.build_id == current || !pred(v)) continue;
      if (found == nullptr) {
        found = &v;
      } else if (found->compressed && !v.compressed && v.build_id == found->build_id) {
        found = &v;
      }
    }
    return found;
  };
  if (!previous.empty()) target = pick([&](const Versioned& v) { return v.build_id == previous; });
  if (target == nullptr) {
    target = pick([&](const Versioned& v) { return v.build_id != rejected; });
    if (target != nullptr) {
      const std::string id = target->build_id;
      target = pick([&](const Versioned& v) { return v.build_id == id; });
    }
  }
  if (target == nullptr) target = pick([](const Versioned&) { return true; });
  if (target == nullptr) return base::Fail(ErrNoPreviousVersion);
  const std::string target_id = target->build_id;
  QV_CHECK(ValidateBuildID(target_id));

  std::string source = target->path;
  if (target->compressed) {
    const std::string plain = source.substr(0, source.size() - kZstSuffix.size());
    const std::string work = WorkPath("restore");
    if (auto st = DecompressFile(source, work, static_cast<std::uint64_t>(cfg_.max_download_bytes),
                                 cfg_.zstd_window_log_max, 0644);
        !st) {
      RemoveQuietly(work);
      return base::Fail(base::Error::Wrap(st.error(), "decompress " + source));
    }
    if (auto st = Rename(work, plain); !st) {
      RemoveQuietly(work);
      return base::Fail(st.error());
    }
    source = plain;
  }
  std::error_code ec;
  auto status = fs::status(source, ec);
  if (ec || !fs::exists(status)) return base::Failf("rollback source {} is missing", source);
  if (!fs::is_regular_file(status)) return base::Failf("rollback source {} is not a regular file", source);

  std::string moved_away;
  if (!current.empty() && IsRegularFile(active_path_)) {
    const std::string versioned = VersionedPath(current);
    if (auto st = Rename(active_path_, versioned); !st) {
      log_->Warnf("{}: the crashed executable cannot be kept: {}", cfg_.component, st.error());
    } else {
      moved_away = versioned;
    }
  }
  if (auto st = Rename(source, active_path_); !st) {
    if (!moved_away.empty()) (void)Rename(moved_away, active_path_);
    return base::Fail(st.error());
  }
  MakeExecutable(active_path_);
  std::string identity;
  if (cfg_.hash_identity) {
    if (auto d = HashFile(active_path_, DigestAlgo::kBLAKE2b)) identity = *d;
  }
  {
    std::lock_guard lock(mu_);
    build_id_ = target_id;
    binary_path_ = active_path_;
    last_error_.clear();
    version_ = target_id == previous ? previous_version : std::string();
    if (cfg_.hash_identity) identity_hash_ = identity;
  }
  WriteBuildIDFile(target_id);
  files.unlock();
  log_->Infof("{}: rolled back to build {}", cfg_.component, target_id);
  Emit(EventType::kRolledBack, {}, target_id, {});
  return target_id;
}

}  // namespace procrun
