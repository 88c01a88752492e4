// The component directory: naming of its files, the installed-build scan,
// the version listing and the build-ID and rejected-build files.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <system_error>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "os/platform_names.h"
#include "os/proctools.h"
#include "procrun/artifact.h"
#include "procrun/artifact_internal.h"
#include "procrun/buildinfo.h"

namespace procrun {
namespace fs = std::filesystem;
using namespace artifact_internal;
using base::TrimSpace;

namespace artifact_internal {

// Links are followed, so a link to a regular file counts. An error, such as a missing directory,
// gives false.
bool IsRegularFile(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

void RemoveQuietly(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// On POSIX systems an existing file at `to` is replaced in one step.
base::Status Rename(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return base::Failf("rename {} to {}: {}", from, to, ec.message());
  return base::Ok();
}

void MakeExecutable(const std::string& path) {
  std::error_code ec;
  fs::permissions(path,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec,
                  fs::perm_options::replace, ec);
}

base::Status EnsureWithinDir(const std::string& path, const std::string& dir) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec) return base::Failf("path {}: {}", path, ec.message());
  fs::path d = fs::absolute(dir, ec);
  if (ec) return base::Failf("path {}: {}", dir, ec.message());
  // Both paths are cleaned first, so that ".." parts are resolved before the text comparison.
  std::string ps = base::CleanPath(p.string()), ds = base::CleanPath(d.string());
  // A common beginning is not enough: "/data/app2" starts with "/data/app" but lies outside it, so
  // the next character must be a slash. The root already ends in one and needs its own case.
  if (ps == ds || (ps.size() > ds.size() && ps.compare(0, ds.size(), ds) == 0 &&
                   (ds == "/" || ps[ds.size()] == '/'))) {
    return base::Ok();
  }
  return base::Failf("path {} is outside directory {}", ps, ds);
}

}  // namespace artifact_internal

// ParseVersionedName takes these names apart again, so the two have to change together.
std::string ArtifactManager::VersionedPath(std::string_view build_id) const {
  return base::JoinPath(
      {cfg_.component_dir, cfg_.binary_name + kSeparator + std::string(build_id) + std::string(os::ExecutableSuffix())});
}

// Gives names such as ".app.download-4711-1". The process ID keeps processes apart, and the
// counter, shared by every manager in the process, keeps calls apart. RemoveStaleWorkFiles relies
// on the beginning ".app.".
std::string ArtifactManager::WorkPath(std::string_view kind) const {
  static std::atomic<std::uint64_t> counter{0};
  return base::JoinPath({cfg_.component_dir, fmt::format(".{}.{}-{}-{}", cfg_.binary_name, kind, os::SelfPid(),
                                                         counter.fetch_add(1) + 1)});
}

// Goes by the name alone and does not look at the process ID in it, so it must not run while a
// download is writing to this directory.
void ArtifactManager::RemoveStaleWorkFiles() {
  // Work files and the temporary files of atomic replaces all begin so.
  const std::string prefix = "." + cfg_.binary_name + ".";
  std::error_code ec;
  fs::directory_iterator it(cfg_.component_dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code sec;
    if (!name.starts_with(prefix) || it->is_directory(sec)) continue;
    std::error_code rec;
    fs::remove(it->path(), rec);
    if (!rec) log_->Debugf("{}: removed the leftover work file {}", cfg_.component, name);
  }
}

// A file that is missing or cannot be read gives the same result as an empty one.
std::string ArtifactManager::ReadTrimmed(const std::string& path) const {
  auto content = base::ReadFile(path, 4096);
  if (!content) return {};
  return std::string(TrimSpace(*content));
}

// An empty ID leaves the file as it is. The comparison avoids a rewrite on each check that finds
// the build up to date.
base::Status ArtifactManager::WriteBuildIDFile(const std::string& build_id) const {
  if (build_id.empty()) return base::Ok();
  std::string path = base::JoinPath({cfg_.component_dir, cfg_.binary_name + std::string(kBuildIDSuffix)});
  if (ReadTrimmed(path) == build_id) return base::Ok();
  return base::WriteFileAtomic(path, build_id, 0644);
}

// Keeps the list free of duplicates, with the newest rejection last. With three remembered, adding
// b to [a, b, c] gives [a, c, b], and adding d then drops a. The text is built under the lock, but
// written after its release.
void ArtifactManager::AddRejected(const std::string& build_id) {
  std::string content;
  {
    std::lock_guard lock(mu_);
    std::erase(rejected_, build_id);
    rejected_.push_back(build_id);
    const auto keep = static_cast<std::size_t>(cfg_.remembered_rejections);
    if (rejected_.size() > keep) rejected_.erase(rejected_.begin(), rejected_.end() - static_cast<std::ptrdiff_t>(keep));
    for (const auto& id : rejected_) content += id + "\n";
  }
  std::string path = base::JoinPath({cfg_.component_dir, cfg_.binary_name + std::string(kRejectedSuffix)});
  auto st = base::WriteFileAtomic(path, content, 0644);
  if (!st) log_->Warnf("{}: cannot remember the rejected build {}: {}", cfg_.component, build_id, st.error());
}

// Restores the state from the directory: first the rejected builds, then the installed build from
// the first of three sources that yields an ID. Without an active executable only the rejected
// list is loaded. If no source helps, build_id_ ends up empty and EnsureLatest cannot match it by
// build ID.
void ArtifactManager::ScanInstalled() {
  {
    std::vector<std::string> rejected;
    auto content = base::ReadFile(base::JoinPath({cfg_.component_dir, cfg_.binary_name + std::string(kRejectedSuffix)}),
                                  4096);
    std::string_view rest = content ? std::string_view(*content) : std::string_view();
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      const std::string id(TrimSpace(rest.substr(0, nl)));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      // Blank or damaged lines fail the validation and are dropped.
      if (ValidateBuildID(id) && std::find(rejected.begin(), rejected.end(), id) == rejected.end()) {
        rejected.push_back(id);
      }
    }
    const auto keep = static_cast<std::size_t>(cfg_.remembered_rejections);
    // The file lists the oldest first, so the surplus is cut from the front, as in AddRejected.
    if (rejected.size() > keep) rejected.erase(rejected.begin(), rejected.end() - static_cast<std::ptrdiff_t>(keep));
    std::lock_guard lock(mu_);
    rejected_ = std::move(rejected);
  }
  if (!IsRegularFile(active_path_)) return;
  {
    std::lock_guard lock(mu_);
    binary_path_ = active_path_;
  }
  std::string build_id;
  std::optional<std::string> active_digest;
  // Hashes the executable at most once and only when needed. An empty string records a failed
  // attempt, so that it is not repeated.
  auto digest_of_active = [&]() -> const std::optional<std::string>& {
    if (!active_digest) {
      auto d = HashFile(active_path_, DigestAlgo::kBLAKE2b);
      active_digest = d ? *d : std::string();
    }
    return active_digest;
  };

  // 1. The build-ID file, written by every activation and rollback.
  std::string from_file =
      ReadTrimmed(base::JoinPath({cfg_.component_dir, cfg_.binary_name + std::string(kBuildIDSuffix)}));
  if (!from_file.empty() && ValidateBuildID(from_file)) {
    build_id = from_file;
    log_->Infof("{}: installed build {} (from the build-ID file)", cfg_.component, build_id);
  }
  // 2. A versioned twin with the same bytes (size first, then digest).
  if (build_id.empty()) {
    std::error_code ec;
    auto active_size = fs::file_size(active_path_, ec);
    auto listed = ListVersionedBinaries();
    if (!ec && listed) {
      for (const auto& v : *listed) {
        // A compressed copy has other bytes than the executable and could not match.
        if (v.compressed) continue;
        std::error_code sec;
        auto size = fs::file_size(v.path, sec);
        if (sec || size != active_size) continue;
        const auto& want = digest_of_active();
        // Without a digest of the active file no candidate can match, so the search ends.
        if (want->empty()) break;
        auto got = HashFile(v.path, DigestAlgo::kBLAKE2b);
        if (got && *got == *want) {
          build_id = v.build_id;
          log_->Infof("{}: installed build {} (same bytes as its versioned file)", cfg_.component, build_id);
          (void)WriteBuildIDFile(build_id);
          break;
        }
      }
    }
  }
  // 3. The build information embedded in the executable.
  if (build_id.empty() && !cfg_.hash_identity) {
    std::string embedded = ReadBuildID(active_path_);
    if (!embedded.empty() && ValidateBuildID(embedded)) {
      build_id = embedded;
      log_->Infof("{}: installed build {} (from the embedded build information)", cfg_.component, build_id);
      (void)WriteBuildIDFile(build_id);
    }
  }
  std::string identity;
  if (cfg_.hash_identity) {
    // This digest is what EnsureLatest compares with the manifest. It is computed even if the
    // build ID is already known, and is empty on failure, which switches that comparison off.
    identity = *digest_of_active();
    if (identity.empty()) {
      log_->Infof("{}: identity digest of {} cannot be computed", cfg_.component, active_path_);
    } else {
      log_->Infof("{}: identity digest of the installed executable is {}", cfg_.component, identity);
    }
  }
  std::lock_guard lock(mu_);
  build_id_ = build_id;
  identity_hash_ = identity;
}

// Undoes VersionedPath. The compression ending comes last in a name and is removed before the
// executable suffix: where that suffix is ".exe", an ID followed by ".exe.zst" gives the bare ID
// with *compressed set. Names that do not fit, or whose ID is invalid, give nullopt.
std::optional<std::string> ArtifactManager::ParseVersionedName(std::string_view name, bool* compressed) const {
  auto ends_with = [](std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
  };
  if (ends_with(name, kBackupSuffix) || ends_with(name, kBuildIDSuffix)) return std::nullopt;
  *compressed = false;
  if (ends_with(name, kZstSuffix)) {
    name.remove_suffix(kZstSuffix.size());
    *compressed = true;
  }
  if (const auto exe = os::ExecutableSuffix(); !exe.empty() && ends_with(name, exe)) name.remove_suffix(exe.size());
  std::string prefix = cfg_.binary_name + kSeparator;
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view id = name.substr(prefix.size());
  if (!ValidateBuildID(id)) return std::nullopt;
  return std::string(id);
}

// Lists plain and compressed copies, newest first, so one build can appear twice. A missing
// directory counts as empty, and an entry that cannot be examined is left out without failing the
// list.
base::Result<std::vector<ArtifactManager::Versioned>> ArtifactManager::ListVersionedBinaries() const {
  std::error_code ec;
  fs::path dir = fs::absolute(cfg_.component_dir, ec);
  if (ec) return base::Failf("component directory {}: {}", cfg_.component_dir, ec.message());
  std::vector<Versioned> out;
  fs::directory_iterator it(dir, ec), end;
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return base::Failf("list {}: {}", dir.string(), ec.message());
  }
  for (; it != end; it.increment(ec)) {
    if (ec) return base::Failf("list {}: {}", dir.string(), ec.message());
    std::error_code sec;
    if (it->is_directory(sec)) continue;
    std::string name = it->path().filename().string();
    if (name.find_first_of(kExcludedChars) != std::string::npos) continue;
    bool compressed = false;
    auto id = ParseVersionedName(name, &compressed);
    if (!id) continue;
    auto st = fs::status(it->path(), sec);
    if (sec || !fs::is_regular_file(st)) continue;
    auto mtime = fs::last_write_time(it->path(), sec);
    if (sec) continue;
    std::string path = base::JoinPath({dir.string(), name});
    if (!EnsureWithinDir(path, dir.string())) continue;
    out.push_back({path, std::chrono::time_point_cast<std::chrono::system_clock::duration>(fs::file_time_type::clock::to_sys(mtime)), *id, compressed});
  }
  // The stable sort leaves files with equal times in the order in which they were read.
  std::stable_sort(out.begin(), out.end(), [](const Versioned& a, const Versioned& b) { return a.mod_time > b.mod_time; });
  return out;
}

// Calls ListVersionedBinaries with mu_ held, so that method must not take the lock itself. If the
// listing fails, the other fields are still returned and the list of builds is empty.
ArtifactStatus ArtifactManager::CurrentVersion() const {
  std::lock_guard lock(mu_);
  ArtifactStatus s;
  s.build_id = build_id_;
  s.binary_path = binary_path_;
  s.version = version_;
  s.last_check = last_check_;
  s.last_error = last_error_;
  if (auto listed = ListVersionedBinaries()) {
    for (const auto& v : *listed) {
      // A build present both plain and compressed is named once, at the place of its newer file.
      if (std::find(s.installed_build_ids.begin(), s.installed_build_ids.end(), v.build_id) ==
          s.installed_build_ids.end()) {
        s.installed_build_ids.push_back(v.build_id);
      }
    }
  }
  return s;
}

}  // namespace procrun
