#pragma once
// The release manager of one component.
//
// An ArtifactManager knows which executable of its component is installed
// and active, reads the component's release manifest from the update server,
// downloads and verifies a newer release into the component directory,
// activates it when the component may restart, prunes old versions and rolls
// a freshly activated release back when it crashes inside the rollback
// window.
//
// Files in the component directory (suffix: ".exe" on Windows, none here):
//   <binary><suffix>                 the active executable
//   <binary>@<build><suffix>         a versioned executable
//   <binary>@<build><suffix>.zst     a compressed versioned executable
//   <binary>.buildid                 build ID of the active executable
//   <binary>.rejected                builds rolled back after a crash, one
//                                    per line, oldest first (at most 8)
//   <binary>.switch                  an activation or rollback under way
//   <binary><suffix>.bak             replaced executable without build ID
//   .<binary>.<work>-<unique>        work files (downloads, compression,
//                                    restores) and temporary files; never
//                                    listed, removed at start
//
// Activation and rollback survive a crash at any instant. The active
// executable is only ever replaced by one rename onto it, so a runnable
// active file exists throughout; the replaced build is kept under its
// versioned name by a hard link made before that rename. Before the first
// change the manager writes the switch file (kind, old build, new build)
// atomically and removes it after the build-ID file names the new build. A
// manager that starts and finds a switch file finishes the interrupted
// switch when the new build's versioned file is gone (the rename happened:
// the build-ID file is written, a rolled-back build is remembered) or else
// undoes it (the old build is still active; the link is removed).
//
// Thread-safe. One mutex guards the state and is held only to read or write
// fields; a second one serialises the file work of activation, compression,
// pruning and rollback. No lock is held while sending, publishing an event
// or calling a hook.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/time.h"
#include "httpclient/httpclient.h"
#include "models/codec.h"
#include "procrun/artifact_stream.h"
#include "procrun/crash_notifier.h"
#include "procrun/events.h"

namespace procrun {

// One downloadable file of a release ("artifacts" of the manifest).
struct ArtifactEntry {
  std::string name;                   // artifact name, + ".zst" when zstd-compressed
  std::string url;                    // absolute http(s) URL or path relative to the base URL
  std::string checksum;               // SHA-256 of the served file ("sha256:" prefix allowed)
  std::string checksum_decompressed;  // SHA-256 of the decompressed executable
  std::string b2sum;                  // BLAKE2b-512 of the served file ("blake2b:" prefix allowed)
  std::string b2sum_decompressed;     // BLAKE2b-512 of the decompressed executable
  std::int64_t size = 0;              // bytes as served
  std::int64_t size_decompressed = 0;
};

struct ComponentRelease {
  std::string component;
  std::string version;
  std::string build_id;
  base::Time build_time;
  std::vector<ArtifactEntry> artifacts;
  bool deprecated = false;
};

// The release manifest of one channel.
struct ComponentManifest {
  std::string channel;
  std::map<std::string, ComponentRelease> components;
  base::Time timestamp;
};

// A build ID is 1 to 64 characters, each an ASCII letter or digit, '.', '_'
// or '-', and does not end in a name the component directory uses for its
// own files (".bak", ".buildid", ".rejected", ".switch", ".zst", in any
// case). The
// error names the length, the offending character or the ending.
base::Status ValidateBuildID(std::string_view build_id);

// True when a download failure is worth another attempt: time-outs, failed
// connections, streams that end early, and the transient transport failures.
bool IsRetryableDownloadError(const base::Error& err);

// Result of ArtifactManager::CurrentVersion.
struct ArtifactStatus {
  std::string build_id;
  std::string binary_path;
  std::string version;
  base::Time last_check;
  std::string last_error;
  // Distinct build IDs of the versioned executables, newest first.
  std::vector<std::string> installed_build_ids;
};

using ArtifactNameFunc = std::function<base::Result<std::string>(std::string_view os, std::string_view arch)>;
using VerifyHookFunc = std::function<base::Status(const std::string& path)>;

// Settings of one manager. A numeric field that is zero or negative takes
// its default; `rollback_window` of zero or less switches rollback off.
struct ArtifactConfig {
  std::string component;      // required; also the Runner of every event
  std::string base_url;       // required; base URL of the component's releases
  std::string manifest_path;  // required; manifest path relative to base_url
  std::string binary_name;    // required; executable name without suffix
  std::string component_dir;  // required; directory of the executables
  int keep_versions = 3;      // versioned executables kept besides the current build
  std::int64_t max_download_bytes = std::int64_t{100} << 20;  // served and decoded bytes of one artifact
  int download_attempts = 3;
  std::chrono::nanoseconds manifest_cache_ttl = std::chrono::seconds(60);
  bool compress_replaced = false;  // zstd-compress the executable an activation replaces
  std::chrono::nanoseconds rollback_window{0};
  // Client of all manifest and download requests; null: httpclient::NewHTTPClient().
  std::shared_ptr<httpclient::Transport> http_client;
  std::string user_agent;  // empty: no user-agent header
  std::shared_ptr<::procrun::Logger> logger;      // null: discard
  std::shared_ptr<::procrun::EventBus> event_bus;  // null: no events
  VerifyHookFunc verify_hook;                      // optional extra check of a verified download
  ArtifactNameFunc artifact_name;                  // required
  // Recognise the installed build by the BLAKE2b-512 digest of the active
  // executable instead of by build ID.
  bool hash_identity = false;

  // Manifest requests: overall limit and largest accepted document.
  std::chrono::nanoseconds manifest_timeout = std::chrono::seconds(30);
  std::int64_t manifest_max_bytes = std::int64_t{4} << 20;
  // Downloads have no overall limit: a connect limit and a low-speed limit
  // (abort when fewer than low_speed_bytes per second arrive for low_speed_time).
  std::chrono::nanoseconds download_connect_timeout = std::chrono::seconds(30);
  std::int64_t download_low_speed_bytes = 1024;
  std::chrono::nanoseconds download_low_speed_time = std::chrono::seconds(60);
  // The wait before attempt n+1 is n*n times this unit.
  std::chrono::nanoseconds retry_delay_unit = std::chrono::seconds(1);
  // Largest zstd window (log2 bytes) a compressed artifact may use.
  int zstd_window_log_max = kDefaultZstdWindowLogMax;
  // Time source (tests); null: the system clock.
  const base::Clock* clock = nullptr;
  // Builds rolled back after a crash that are remembered (and skipped while
  // a manifest names them).
  int remembered_rejections = 8;
  // Tests only: called before each step of an activation or rollback that
  // changes the component directory, with the step's name. True stops the
  // operation right there, leaving the directory as a crash at that
  // instant would; the manager must then be discarded.
  std::function<bool(std::string_view step)> interrupt_before;
};

class ArtifactManager final : public ArtifactCrashNotifier {
 public:
  // Use NewArtifactManager.
  explicit ArtifactManager(ArtifactConfig config);
  // Waits for background compression to end.
  ~ArtifactManager() override;
  ArtifactManager(const ArtifactManager&) = delete;
  ArtifactManager& operator=(const ArtifactManager&) = delete;

  // Path of the active executable; empty when nothing is installed.
  std::string CurrentBinaryPath() const;
  ArtifactStatus CurrentVersion() const;
  // Forgets the cached manifest and the last check, so that the next
  // EnsureLatest fetches the manifest again.
  void InvalidateManifestCache();

  // One check-and-download pass. True when a new release was downloaded,
  // verified and is now pending activation. A failed manifest fetch or a
  // missing release while an executable is installed is only recorded
  // (false, no error); every other failure is an error and, once past the
  // manifest, an "artifact_failed" event. Never touches the active executable.
  base::Result<bool> EnsureLatest(const base::Context& ctx);

  // Moves the pending release into place (the caller has stopped the
  // process) and returns the active executable's path. Fails when nothing is
  // pending or the move fails (the previous executable then stays active).
  base::Result<std::string> ActivatePendingUpdate();

  // Whether a crash now would roll back (see ArtifactCrashNotifier).
  bool CrashRollbackDue() override;
  // Rolls a freshly activated release back after a crash inside the rollback
  // window: the restored build ID, "" when no rollback applies, or an error
  // when the due rollback failed. The crashed build is remembered (the last
  // `remembered_rejections` of them) and not downloaded again while a
  // manifest names it.
  base::Result<std::string> NotifyCrash() override;

  // True while a downloaded release waits for activation.
  bool HasPendingUpdate() const;
  // The remembered builds rolled back after a crash, oldest first.
  std::vector<std::string> RejectedBuildIDs() const;
  // Path of the active executable whether or not it exists.
  std::string ActivePath() const;
  // Path of the versioned executable of a build.
  std::string VersionedPath(std::string_view build_id) const;
  // Waits until background compression has ended; false when `timeout` passed.
  bool WaitBackground(std::chrono::nanoseconds timeout);

 private:
  struct Pending {
    std::string path;  // the versioned executable of the build
    std::string build_id;
    std::string version;
    std::string old_build_id;  // active build when the download began
  };
  struct Versioned {
    std::string path;
    std::chrono::system_clock::time_point mod_time;
    std::string build_id;
    bool compressed = false;
  };
  struct DownloadSpec {
    std::string url;
    std::string work_path;
    bool compressed = false;
    std::uint64_t max_output_bytes = 0;
    DigestAlgo output_digest = DigestAlgo::kNone;
  };
  struct Attempt {
    base::Result<SinkResult> result;
    bool retryable = false;
  };

  void ScanInstalled();
  void RemoveStaleWorkFiles();
  base::Result<std::vector<Versioned>> ListVersionedBinaries() const;
  std::optional<std::string> ParseVersionedName(std::string_view name, bool* compressed) const;
  base::Status WriteBuildIDFile(const std::string& build_id) const;
  std::string ReadTrimmed(const std::string& path) const;
  // Remembers a build rolled back after a crash (in memory and on disk).
  void AddRejected(const std::string& build_id);
  std::string SwitchPath() const;
  // The replaced executable's name while `new_build` replaces `old_build`.
  std::string BackupPath(const std::string& old_build, const std::string& new_build) const;
  // Finishes or undoes an activation or rollback a crash interrupted.
  void RecoverSwitch();
  // Keeps the active executable also under `backup` (a hard link, else a
  // copy); false when it cannot.
  bool KeepActiveAs(const std::string& backup) const;
  bool Interrupted(std::string_view step) const;
  base::Result<ComponentManifest> FetchManifest(const base::Context& ctx);
  base::Result<SinkResult> DownloadWithRetry(const base::Context& ctx, const DownloadSpec& spec);
  Attempt DownloadOnce(const base::Context& ctx, const DownloadSpec& spec);
  base::Result<bool> Download(const base::Context& ctx, const ComponentRelease& release,
                              const std::string& old_build_id);
  void RecordError(const std::string& message);
  base::Error Failed(const base::Error& err, const std::string& build_id = {}, const std::string& version = {});
  void Emit(EventType type, std::string error, std::string build_id, std::string version);
  void CompressReplacedBinary(const std::string& path);
  void PruneOldVersions();
  void PruneLocked();
  base::Result<std::string> RollbackToPrevious();
  std::string WorkPath(std::string_view kind) const;
  base::Time Now() const;

  const ArtifactConfig cfg_;
  const std::shared_ptr<Logger> log_;
  const std::shared_ptr<httpclient::Transport> client_;
  const base::Clock* const clock_;
  const std::string active_path_;

  mutable std::mutex mu_;
  std::string build_id_;
  std::string binary_path_;
  std::string version_;
  base::Time last_check_;
  std::string last_error_;
  std::string identity_hash_;
  base::Time activated_at_;
  std::string previous_build_id_;
  std::string previous_version_;
  std::vector<std::string> rejected_;  // oldest first
  std::optional<Pending> pending_;
  std::shared_ptr<const ComponentManifest> manifest_cache_;
  base::Time manifest_fetched_at_;

  // Serialises activation, compression, pruning and rollback on disk.
  std::mutex file_mu_;
  base::WaitGroup background_;
};

// Checks the required settings (component, base_url, manifest_path,
// binary_name, component_dir, artifact_name, in this order), applies the
// defaults, recognises the installed build and returns the manager.
base::Result<std::shared_ptr<ArtifactManager>> NewArtifactManager(ArtifactConfig config);

}  // namespace procrun

// models::Decode<ComponentManifest> reads a manifest: unknown keys are
// ignored, a null release or artifact entry is skipped, a value of the wrong
// type or a time that is not RFC 3339 makes the whole document undecodable.
QUORVEL_CODEC_DECLARE(procrun::ArtifactEntry);
QUORVEL_CODEC_DECLARE(procrun::ComponentRelease);
QUORVEL_CODEC_DECLARE(procrun::ComponentManifest);

