// Activation of a verified download, compression of the replaced build,
// pruning of old versions and the crash rollback.
#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/file.h"
#include "base/path.h"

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
const base::Error ErrInterrupted("interrupted for a test");

// These words are written to disk and compared again at the next start. If one changes, a switch
// file left by the previous program no longer parses, and RecoverSwitch drops it without finishing
// or undoing the switch.
constexpr std::string_view kActivate = "activation";
constexpr std::string_view kRollback = "rollback";

// The switch file: the kind, the build that was active (may be empty) and
// the build that replaces it, one per line.
struct Switch {
  // Points at kActivate or kRollback, which live as long as the program, and never into the text
  // that was parsed.
  std::string_view kind;
  std::string old_build;
  std::string new_build;
};

// Replacing "b1" by "b2" writes the three lines "activation", "b1", "b2"; a first install leaves
// the second line empty. The write is atomic so that a crash cannot leave half a record for
// RecoverSwitch to act on.
base::Status WriteSwitch(const std::string& path, std::string_view kind, const std::string& old_build,
                         const std::string& new_build) {
  auto st = base::WriteFileAtomic(path, fmt::format("{}\n{}\n{}\n", kind, old_build, new_build), 0644);
  if (!st) return base::Fail(base::Error::Wrap(st.error(), "write the switch file"));
  return base::Ok();
}

base::Result<Switch> ParseSwitch(std::string_view text) {
  std::vector<std::string_view> lines;
  // Stopping at four lines is enough to notice surplus text. "activation\n\nb2\n" gives exactly
  // three lines, the middle one empty, and leaves no text, so it is accepted; a fourth line makes
  // the count wrong and the file is refused.
  while (!text.empty() && lines.size() < 4) {
    const auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  if (lines.size() != 3 || !text.empty()) return base::Fail("not three lines");
  Switch sw;
  if (lines[0] == kActivate) {
    // Takes the constant rather than lines[0], which is a view into the caller's buffer and would
    // dangle once that buffer is gone.
    sw.kind = kActivate;
  } else if (lines[0] == kRollback) {
    sw.kind = kRollback;
  } else {
    return base::Fail("unknown kind");
  }
  sw.old_build = std::string(lines[1]);
  sw.new_build = std::string(lines[2]);
  // Both IDs become parts of file names that recovery looks up, removes or records, so they are
  // validated before they leave this function. Only the old build may be empty, meaning that no
  // build ID was known.
  if (!sw.old_build.empty()) QV_CHECK(ValidateBuildID(sw.old_build));
  QV_CHECK(ValidateBuildID(sw.new_build));
  return sw;
}

// Removes `path` when it is another name of the file `other` (the link an
// interrupted switch made).
void RemoveIfSameFile(const std::string& path, const std::string& other) {
  std::error_code ec;
  if (fs::equivalent(path, other, ec) && !ec) RemoveQuietly(path);
}

}  // namespace

base::Result<std::string> ArtifactManager::ActivatePendingUpdate() {
  Pending p;
  std::string old_build;
  {
    std::lock_guard lock(mu_);
    if (!pending_) return base::Fail(ErrNothingPending);
    p = std::move(*pending_);
    // Moving out of the optional leaves it engaged, so it has to be reset. The release is taken
    // for good: if a later step fails, it is not put back and a second call reports that nothing
    // is pending.
    pending_.reset();
    // The build active now, which a rollback since the download may have changed.
    old_build = build_id_;
    // Reinstalling the active build records no previous build, and CrashRollbackDue then answers
    // false. Going from "b1" to "b2" records "b1".
    previous_build_id_ = old_build == p.build_id ? std::string() : old_build;
    previous_version_ = version_;
  }
  std::unique_lock files(file_mu_);
  auto fail = [&](const base::Error& cause) -> base::Result<std::string> {
    // The event must not be published under file_mu_, so the lock is released first. The lambda
    // can therefore run only once, and its caller must return at once, because the file work is no
    // longer serialised after it.
    files.unlock();
    auto err = base::Error::Wrap(cause, "activate release " + p.build_id);
    Emit(EventType::kArtifactFailed, err.message(), p.build_id, p.version);
    return base::Fail(err);
  };
  // The download is where the switch file says it is: its versioned name.
  if (p.path != VersionedPath(p.build_id) || !IsRegularFile(p.path)) {
    return fail(base::Errorf("the downloaded file {} is missing", p.path));
  }
  // Returns directly instead of through fail(), so nothing is cleaned up or published and the
  // directory stays as a crash would leave it.
  if (Interrupted("switch")) return base::Fail(ErrInterrupted);
  // Written before the link is made, so that a crash at a later step finds a record of both
  // builds.
  if (auto st = WriteSwitch(SwitchPath(), kActivate, old_build, p.build_id); !st) return fail(st.error());

  std::string backup;
  if (IsRegularFile(active_path_)) {
    const std::string target = BackupPath(old_build, p.build_id);
    // A target outside the component directory costs only the copy; the activation goes on without
    // one.
    if (auto st = EnsureWithinDir(target, cfg_.component_dir); !st) {
      log_->Warnf("{}: keeping no copy of the replaced executable: {}", cfg_.component, st.error());
    } else {
      if (Interrupted("keep")) return base::Fail(ErrInterrupted);
      if (KeepActiveAs(target)) {
        backup = target;
        log_->Infof("{}: replaced executable kept as {}", cfg_.component, target);
      }
    }
  }
  // One rename onto the active name: the old executable stays in place
  // until the new one is.
  if (Interrupted("replace")) return base::Fail(ErrInterrupted);
  if (auto st = Rename(p.path, active_path_); !st) {
    // Undoes the steps in reverse. The switch file goes last, so a crash between the two removals
    // still lets the next start remove the link.
    if (!backup.empty()) RemoveIfSameFile(backup, active_path_);
    RemoveQuietly(SwitchPath());
    return fail(st.error());
  }
  MakeExecutable(active_path_);
  {
    std::lock_guard lock(mu_);
    build_id_ = p.build_id;
    binary_path_ = active_path_;
    version_ = p.version;
    last_check_ = Now();
    // The rollback window is measured from here, after the rename has succeeded.
    activated_at_ = last_check_;
  }
  if (cfg_.hash_identity) {
    // The digest is computed before mu_ is taken, so that callers reading the state do not wait
    // while a whole executable is read.
    if (auto d = HashFile(active_path_, DigestAlgo::kBLAKE2b)) {
      std::lock_guard lock(mu_);
      identity_hash_ = *d;
    }
  }
  if (Interrupted("buildid")) return base::Fail(ErrInterrupted);
  if (auto st = WriteBuildIDFile(p.build_id); !st) {
    // The switch file stays: the next start writes the build-ID file.
    log_->Warnf("{}: the build-ID file cannot be written: {}", cfg_.component, st.error());
  } else {
    if (Interrupted("done")) return base::Fail(ErrInterrupted);
    // Removed only once the build-ID file names the new build. A crash just before this line makes
    // the next start write the same build ID again, which is harmless.
    RemoveQuietly(SwitchPath());
  }
  files.unlock();
  log_->Infof("{}: activated release {} ({})", cfg_.component, p.build_id, p.version);
  Emit(EventType::kArtifactReady, {}, p.build_id, p.version);
  // Only a backup under a versioned name is compressed; the ".bak" file belongs to no known build
  // and stays as it is.
  if (cfg_.compress_replaced && !backup.empty() && backup != active_path_ + std::string(kBackupSuffix)) {
    // Counted before the task starts, so that a destructor running right afterwards already waits
    // for it. The task uses this object through a plain pointer and depends on that wait.
    background_.Add();
    base::StartDetachedTask("compress-" + cfg_.binary_name, [this, backup] {
      // Signals the end of the task from a destructor, so the count also drops when
      // CompressReplacedBinary returns early.
      struct Done {
        base::WaitGroup& wg;
        ~Done() { wg.Done(); }
      } done{background_};
      CompressReplacedBinary(backup);
    });
  }
  // Takes file_mu_ itself, and the mutex is not recursive, so the lock held above must have been
  // released by now.
  PruneOldVersions();
  return active_path_;
}

std::string ArtifactManager::SwitchPath() const {
  return base::JoinPath({cfg_.component_dir, cfg_.binary_name + std::string(kSwitchSuffix)});
}

std::string ArtifactManager::BackupPath(const std::string& old_build, const std::string& new_build) const {
  // With "b1" active and "b2" coming, the backup gets the versioned name of "b1". When the builds
  // are equal that name is the pending download itself, which KeepActiveAs would delete before
  // linking, so the ".bak" name is used; an unknown old build has no versioned name and uses it
  // too.
  return (!old_build.empty() && old_build != new_build) ? VersionedPath(old_build)
                                                        : active_path_ + std::string(kBackupSuffix);
}

bool ArtifactManager::Interrupted(std::string_view step) const {
  return cfg_.interrupt_before && cfg_.interrupt_before(step);
}

bool ArtifactManager::KeepActiveAs(const std::string& backup) const {
  // A hard link cannot be created over an existing name, so an older file of that name is removed
  // first.
  RemoveQuietly(backup);
  std::error_code ec;
  fs::create_hard_link(active_path_, backup, ec);
  if (ec) {
    // A volume without hard links: a copy, made under a work name first so
    // that a partial copy never carries a build's name.
    const std::string work = WorkPath("copy");
    std::error_code cec;
    fs::copy_file(active_path_, work, fs::copy_options::overwrite_existing, cec);
    if (!cec) {
      MakeExecutable(work);
      if (auto st = Rename(work, backup); !st) cec = std::make_error_code(std::errc::io_error);
    }
    if (cec) {
      RemoveQuietly(work);
      log_->Warnf("{}: keeping no copy of the replaced executable: link: {}; copy: {}", cfg_.component,
                  ec.message(), cec.message());
      return false;
    }
  }
  // Newest first in the listing means most recently active.
  std::error_code tec;
  // A hard link shares its times with the active name, so this stamps both. An error is ignored
  // because it affects only the order in which builds are pruned or chosen for a rollback.
  fs::last_write_time(backup, fs::file_time_type::clock::now(), tec);
  return true;
}

void ArtifactManager::RecoverSwitch() {
  const std::string path = SwitchPath();
  // A missing file is the normal case and means that no switch was under way. The limit is ample:
  // a kind and two build IDs of 64 characters, with their line ends, take at most 141 bytes.
  auto content = base::ReadFile(path, 4096);
  if (!content) return;
  auto sw = ParseSwitch(*content);
  if (!sw) {
    log_->Warnf("{}: ignoring the unreadable switch file {}: {}", cfg_.component, path, sw.error());
    RemoveQuietly(path);
    return;
  }
  const std::string source = VersionedPath(sw->new_build);
  // The versioned file of the new build decides the direction, since the rename onto the active
  // name is what makes it disappear. Both operations ensure that it exists before they write the
  // switch file.
  if (IsRegularFile(source)) {
    // The rename onto the active name never happened: the old build is
    // still active. Only the link to it under its versioned name may exist.
    const std::string backup = sw->kind == kActivate ? BackupPath(sw->old_build, sw->new_build)
                               : sw->old_build.empty() ? std::string()
                                                       : VersionedPath(sw->old_build);
    if (!backup.empty()) RemoveIfSameFile(backup, active_path_);
    log_->Infof("{}: an interrupted {} of build {} was undone", cfg_.component, sw->kind, sw->new_build);
  } else if (IsRegularFile(active_path_)) {
    // The crash may have come between the rename and the step that makes the file executable, so
    // that step is repeated.
    MakeExecutable(active_path_);
    if (auto st = WriteBuildIDFile(sw->new_build); !st) {
      log_->Warnf("{}: an interrupted {} of build {} cannot be completed: {}", cfg_.component, sw->kind,
                  sw->new_build, st.error());
      // Leaves the switch file in place, so the next start tries again.
      return;
    }
    // In a rollback the old build is the one that crashed, so it is remembered here in case the
    // crash came before RollbackToPrevious did so. An interrupted activation says nothing against
    // its old build.
    if (sw->kind == kRollback && !sw->old_build.empty() && sw->old_build != sw->new_build) {
      AddRejected(sw->old_build);
    }
    log_->Infof("{}: an interrupted {} of build {} was completed", cfg_.component, sw->kind, sw->new_build);
  }
  RemoveQuietly(path);
}

void ArtifactManager::CompressReplacedBinary(const std::string& path) {
  std::lock_guard files(file_mu_);
  // Pruning or a rollback may have taken file_mu_ before this task and removed the file or renamed
  // it to the active name.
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
  // The compressed file gets its final name only when complete, and the plain file is removed
  // after that, so at each instant at least one whole copy of the build exists.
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
  // The limit counts files, not builds: a plain file and its compressed copy take two places. With
  // a limit of 3 and five candidates, newest first, those at index 3 and 4 are removed. The
  // current build's files are left out beforehand and never count.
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
  // The end of the window is included: with a window of 60 seconds, a crash exactly 60 seconds
  // after activation is still due, one a moment later is not.
  return Now().Sub(activated_at_) <= cfg_.rollback_window;
}

base::Result<std::string> ArtifactManager::NotifyCrash() {
  // The conditions match CrashRollbackDue, but are evaluated on copies so that mu_ is free again
  // before RollbackToPrevious, which locks it itself.
  base::Time activated;
  std::string previous;
  {
    std::lock_guard lock(mu_);
    activated = activated_at_;
    previous = previous_build_id_;
  }
  if (cfg_.rollback_window <= std::chrono::nanoseconds::zero() || activated.IsZero() || previous.empty()) return "";
  const auto elapsed = Now().Sub(activated);
  if (elapsed > cfg_.rollback_window) return "";
  log_->Warnf("{}: crashed {}s after activation; rolling back to {}", cfg_.component,
              std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(), previous);
  auto restored = RollbackToPrevious();
  // The activation time and previous build are kept on failure, so another crash inside the window
  // tries the rollback again.
  if (!restored) return base::Fail(base::Error::Wrap(restored.error(), "roll back " + cfg_.component));
  {
    std::lock_guard lock(mu_);
    // Ends the window, so a crash of the restored build does not start another rollback; only a
    // new activation opens one.
    activated_at_ = base::Time();
    previous_build_id_.clear();
  }
  Emit(EventType::kCrashRollback, "crashed inside the rollback window", *restored, {});
  return *restored;
}

base::Result<std::string> ArtifactManager::RollbackToPrevious() {
  std::unique_lock files(file_mu_);
  std::string current, previous, previous_version;
  std::vector<std::string> rejected;
  {
    std::lock_guard lock(mu_);
    current = build_id_;
    previous = previous_build_id_;
    previous_version = previous_version_;
    rejected = rejected_;
  }
  auto listed = ListVersionedBinaries();
  if (!listed) return base::Fail(base::Error::Wrap(listed.error(), "list versions"));
  const Versioned* target = nullptr;
  // Returns the first match in listing order, then trades it only for a plain file of the same
  // build. For "b3" compressed, "b2" plain, "b3" plain, a predicate accepting all builds yields
  // the plain "b3". The current build is never chosen.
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
  // The choice has three stages: the build that was active before, else the newest build not
  // remembered as crashed, else any other build at all, even a remembered one.
  if (!previous.empty()) target = pick([&](const Versioned& v) { return v.build_id == previous; });
  if (target == nullptr) {
    target = pick([&](const Versioned& v) {
      return std::find(rejected.begin(), rejected.end(), v.build_id) == rejected.end();
    });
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
    // Decompression is finished before the switch file is written. In the opposite order a crash
    // would leave a switch file whose plain versioned file does not exist yet, and recovery would
    // take the rollback for completed. The output limit keeps a damaged or oversized file from
    // filling the volume.
    if (auto st = DecompressFile(source, work, static_cast<std::uint64_t>(cfg_.max_download_bytes),
                                 cfg_.zstd_window_log_max, 0755);
        !st) {
      RemoveQuietly(work);
      return base::Fail(base::Error::Wrap(st.error(), "decompress " + source));
    }
    MakeExecutable(work);
    if (Interrupted("decompressed")) return base::Fail(ErrInterrupted);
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
  // Runnable from the instant it carries the active name.
  MakeExecutable(source);

  if (Interrupted("switch")) return base::Fail(ErrInterrupted);
  QV_CHECK(WriteSwitch(SwitchPath(), kRollback, current, target_id));
  std::string kept;
  // Without a build ID there is no versioned name to keep the crashed executable under, so it is
  // simply replaced.
  if (!current.empty() && IsRegularFile(active_path_)) {
    if (Interrupted("keep")) return base::Fail(ErrInterrupted);
    if (KeepActiveAs(VersionedPath(current))) {
      kept = VersionedPath(current);
    } else {
      // Failing to keep the crashed build does not stop the rollback.
      log_->Warnf("{}: the crashed executable cannot be kept", cfg_.component);
    }
  }
  if (Interrupted("replace")) return base::Fail(ErrInterrupted);
  if (auto st = Rename(source, active_path_); !st) {
    if (!kept.empty()) RemoveIfSameFile(kept, active_path_);
    RemoveQuietly(SwitchPath());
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
    // The version is known only for the build recorded at activation; for a build chosen from the
    // listing it is left empty.
    version_ = target_id == previous ? previous_version : std::string();
    if (cfg_.hash_identity) identity_hash_ = identity;
  }
  if (Interrupted("buildid")) return base::Fail(ErrInterrupted);
  auto written = WriteBuildIDFile(target_id);
  if (!written) log_->Warnf("{}: the build-ID file cannot be written: {}", cfg_.component, written.error());
  // The crashed build is not installed again.
  if (Interrupted("rejected")) return base::Fail(ErrInterrupted);
  // Done before the switch file is removed, because that file also names the crashed build: a
  // crash in between lets RecoverSwitch remember it. It is done even when the build-ID file could
  // not be written.
  if (!current.empty() && current != target_id) AddRejected(current);
  if (written) {
    if (Interrupted("done")) return base::Fail(ErrInterrupted);
    RemoveQuietly(SwitchPath());
  }
  // Released before the event is published, since no lock may be held then; NotifyCrash publishes
  // its own event after this one.
  files.unlock();
  log_->Infof("{}: rolled back to build {}", cfg_.component, target_id);
  Emit(EventType::kRolledBack, {}, target_id, {});
  return target_id;
}

}  // namespace procrun
