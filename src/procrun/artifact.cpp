#include "procrun/artifact.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <system_error>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/task.h"
#include "config/redact.h"
#include "os/disk.h"
#include "procrun/buildinfo.h"
#include "sentry/sentry.h"

namespace procrun {
namespace fs = std::filesystem;
namespace {

#ifdef _WIN32
constexpr std::string_view kExeSuffix = ".exe";
constexpr std::string_view kOSName = "windows";
#else
constexpr std::string_view kExeSuffix = "";
constexpr std::string_view kOSName = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
constexpr std::string_view kArchName = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr std::string_view kArchName = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
constexpr std::string_view kArchName = "386";
#else
constexpr std::string_view kArchName = "unknown";
#endif

constexpr char kSeparator = '@';
constexpr std::string_view kBackupSuffix = ".bak";
constexpr std::string_view kBuildIDSuffix = ".buildid";
constexpr std::string_view kRejectedSuffix = ".rejected";
constexpr std::string_view kZstSuffix = ".zst";
// Names holding either character are never versioned executables.
constexpr std::string_view kExcludedChars = "/\\";
constexpr std::string_view kWorkKinds[] = {"download", "compress", "restore"};
constexpr std::size_t kErrorBodyBytes = 256;
constexpr std::string_view kBreadcrumbCategory = "release";
constexpr std::string_view kSha256Prefix = "sha256:";
constexpr std::string_view kBlake2bPrefix = "blake2b:";
// Texts of transient transport failures (compared in lower case).
constexpr std::string_view kRetryMarkers[] = {"connection reset", "unexpected eof", "transfer closed",
                                              "empty reply"};

const base::Error ErrNothingPending("no downloaded release is pending activation");
const base::Error ErrNoPreviousVersion("no previous version to roll back to");

std::string_view StripPrefix(std::string_view value, std::string_view prefix) {
  if (value.size() >= prefix.size() && base::AsciiLower(value.substr(0, prefix.size())) == prefix) {
    value.remove_prefix(prefix.size());
  }
  return value;
}

bool DigestEqual(std::string_view expected, std::string_view computed) { return base::AsciiLower(expected) == base::AsciiLower(computed); }

using base::TrimSpace;

std::string JoinURL(std::string_view base, std::string_view rel) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  return std::string(base) + "/" + std::string(rel);
}

bool HasScheme(std::string_view url, std::string_view scheme) {
  return url.size() >= scheme.size() && base::AsciiLower(url.substr(0, scheme.size())) == scheme;
}

// The host of an absolute URL, without brackets and port.
std::string URLHost(std::string_view url) {
  auto p = url.find("://");
  if (p == std::string_view::npos) return {};
  std::string_view rest = url.substr(p + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    return close == std::string_view::npos ? std::string() : base::AsciiLower(rest.substr(1, close - 1));
  }
  return base::AsciiLower(rest.substr(0, rest.find(':')));
}

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  if (host.rfind("127.", 0) != 0) return false;
  return std::all_of(host.begin(), host.end(), [](char c) { return c == '.' || std::isdigit(static_cast<unsigned char>(c)); });
}

bool IsRegularFile(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

void RemoveQuietly(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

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
  std::string ps = base::CleanPath(p.string()), ds = base::CleanPath(d.string());
  if (ps == ds || (ps.size() > ds.size() && ps.compare(0, ds.size(), ds) == 0 &&
                   (ds == "/" || ps[ds.size()] == '/'))) {
    return base::Ok();
  }
  return base::Failf("path {} is outside directory {}", ps, ds);
}

// Go-style type checks of the manifest decoder.
base::Status GetString(const base::Json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) return base::Failf("\"{}\" is not a string", key);
  *out = it->get<std::string>();
  return base::Ok();
}
base::Status GetInt(const base::Json& j, const char* key, std::int64_t* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (it->is_number_unsigned()) {
    if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return base::Failf("\"{}\" is out of range", key);
    *out = static_cast<std::int64_t>(it->get<std::uint64_t>());
    return base::Ok();
  }
  if (!it->is_number_integer()) return base::Failf("\"{}\" is not an integer", key);
  *out = it->get<std::int64_t>();
  return base::Ok();
}
base::Status GetBool(const base::Json& j, const char* key, bool* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_boolean()) return base::Failf("\"{}\" is not a boolean", key);
  *out = it->get<bool>();
  return base::Ok();
}
base::Status GetTime(const base::Json& j, const char* key, base::Time* out) {
  std::string text;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  QV_CHECK(GetString(j, key, &text));
  auto t = base::Time::ParseRFC3339(text);
  if (!t) return base::Fail(base::Error::Wrap(t.error(), fmt::format("\"{}\"", key)));
  *out = *t;
  return base::Ok();
}

base::Result<ComponentRelease> ParseRelease(const base::Json& j) {
  if (!j.is_object()) return base::Fail("release is not an object");
  ComponentRelease r;
  QV_CHECK(GetString(j, "component", &r.component));
  QV_CHECK(GetString(j, "version", &r.version));
  QV_CHECK(GetString(j, "build_id", &r.build_id));
  QV_CHECK(GetTime(j, "build_time", &r.build_time));
  QV_CHECK(GetBool(j, "deprecated", &r.deprecated));
  if (auto it = j.find("artifacts"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail("\"artifacts\" is not a list");
    for (const auto& a : *it) {
      if (!a.is_object()) return base::Fail("artifact entry is not an object");
      ArtifactEntry e;
      QV_CHECK(GetString(a, "name", &e.name));
      QV_CHECK(GetString(a, "url", &e.url));
      QV_CHECK(GetString(a, "checksum", &e.checksum));
      QV_CHECK(GetString(a, "checksum_decompressed", &e.checksum_decompressed));
      QV_CHECK(GetString(a, "b2sum", &e.b2sum));
      QV_CHECK(GetString(a, "b2sum_decompressed", &e.b2sum_decompressed));
      QV_CHECK(GetInt(a, "size", &e.size));
      QV_CHECK(GetInt(a, "size_decompressed", &e.size_decompressed));
      r.artifacts.push_back(std::move(e));
    }
  }
  return r;
}

std::string ShortBody(std::string_view body) {
  std::string out(body.substr(0, kErrorBodyBytes));
  for (auto& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') c = ' ';
  }
  return std::string(TrimSpace(out));
}

base::Error StatusError(long status, std::string_view body) {
  return base::Errorf("HTTP {}: {}", status, ShortBody(body));
}

// An expected digest: the algorithm's name and the hex value without prefix.
struct ChecksumMatch {
  std::string algo;
  std::string value;
};

// The BLAKE2b-512 digest that the installed executable has when it is this
// release's build: the decompressed digest of the plain or compressed entry,
// else the served digest of the plain entry.
std::optional<ChecksumMatch> ExpectedIdentityHash(const ComponentRelease& release, const std::string& artifact) {
  for (const auto& e : release.artifacts) {
    if (e.name != artifact && e.name != artifact + std::string(kZstSuffix)) continue;
    if (auto d = StripPrefix(e.b2sum_decompressed, kBlake2bPrefix); !d.empty()) {
      return ChecksumMatch{"blake2b", std::string(d)};
    }
    if (auto d = StripPrefix(e.b2sum, kBlake2bPrefix); e.name == artifact && !d.empty()) {
      return ChecksumMatch{"blake2b", std::string(d)};
    }
  }
  return std::nullopt;
}

}  // namespace

base::Result<ComponentManifest> ParseManifest(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail("manifest is not a JSON object");
  ComponentManifest m;
  QV_CHECK(GetString(*j, "channel", &m.channel));
  QV_CHECK(GetTime(*j, "timestamp", &m.timestamp));
  if (auto it = j->find("components"); it != j->end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail("\"components\" is not an object");
    for (const auto& [name, value] : it->items()) {
      auto r = ParseRelease(value);
      if (!r) return base::Fail(base::Error::Wrap(r.error(), fmt::format("component {}", name)));
      m.components.emplace(name, std::move(*r));
    }
  }
  return m;
}

base::Status ValidateBuildID(std::string_view id) {
  if (id.empty()) return base::Fail("build ID is empty");
  if (id.size() > 64) return base::Failf("build ID is {} characters long (at most 64)", id.size());
  for (char c : id) {
    bool ok = std::isalnum(static_cast<unsigned char>(c)) != 0 && static_cast<unsigned char>(c) < 0x80;
    if (!ok && c != '.' && c != '_' && c != '-') {
      return base::Failf("build ID contains the character {:?}", c);
    }
  }
  return base::Ok();
}

bool IsRetryableDownloadError(const base::Error& err) {
  if (const auto* se = err.As<StreamError>()) return se->kind == StreamError::Kind::kTruncated;
  if (const auto* te = err.As<httpclient::TransferError>()) {
    using K = httpclient::TransferError::Kind;
    switch (te->kind) {
      case K::kTimeout:
      case K::kConnect:
        return true;
      case K::kTls:
      case K::kTooLarge:
      case K::kCanceled:
        return false;
      case K::kAborted:
      case K::kOther:
        break;
    }
  }
  std::string text = base::AsciiLower(err.message());
  for (auto marker : kRetryMarkers) {
    if (text.find(marker) != std::string::npos) return true;
  }
  return false;
}

base::Result<std::shared_ptr<ArtifactManager>> NewArtifactManager(ArtifactConfig c) {
  if (c.component.empty()) return base::Fail("release manager: component name is required");
  if (c.base_url.empty()) return base::Fail("release manager: base URL is required");
  if (c.manifest_path.empty()) return base::Fail("release manager: manifest path is required");
  if (c.binary_name.empty()) return base::Fail("release manager: binary name is required");
  if (c.component_dir.empty()) return base::Fail("release manager: component directory is required");
  if (!c.artifact_name) return base::Fail("release manager: artifact name function is required");
  if (c.keep_versions <= 0) c.keep_versions = 3;
  if (c.max_download_bytes <= 0) c.max_download_bytes = std::int64_t{100} << 20;
  if (c.download_attempts <= 0) c.download_attempts = 3;
  if (c.manifest_cache_ttl <= std::chrono::nanoseconds::zero()) c.manifest_cache_ttl = std::chrono::seconds(60);
  if (c.manifest_timeout <= std::chrono::nanoseconds::zero()) c.manifest_timeout = std::chrono::seconds(30);
  if (c.manifest_max_bytes <= 0) c.manifest_max_bytes = std::int64_t{4} << 20;
  if (c.download_connect_timeout <= std::chrono::nanoseconds::zero()) c.download_connect_timeout = std::chrono::seconds(30);
  if (c.download_low_speed_bytes <= 0) c.download_low_speed_bytes = 1024;
  if (c.download_low_speed_time <= std::chrono::nanoseconds::zero()) c.download_low_speed_time = std::chrono::seconds(60);
  if (c.retry_delay_unit < std::chrono::nanoseconds::zero()) c.retry_delay_unit = std::chrono::seconds(1);
  if (c.zstd_window_log_max <= 0) c.zstd_window_log_max = kDefaultZstdWindowLogMax;
  if (!c.logger) c.logger = NewNoopLogger();
  if (!c.http_client) c.http_client = httpclient::NewHTTPClient();
  if (c.clock == nullptr) c.clock = &base::SystemClock();
  return std::make_shared<ArtifactManager>(std::move(c));
}

ArtifactManager::ArtifactManager(ArtifactConfig config)
    : cfg_(std::move(config)),
      log_(cfg_.logger ? cfg_.logger : NewNoopLogger()),
      client_(cfg_.http_client),
      clock_(cfg_.clock ? cfg_.clock : &base::SystemClock()),
      active_path_(base::JoinPath({cfg_.component_dir, cfg_.binary_name + std::string(kExeSuffix)})) {
  RemoveStaleWorkFiles();
  ScanInstalled();
}

ArtifactManager::~ArtifactManager() { background_.Wait(); }

base::Time ArtifactManager::Now() const { return base::Time::FromSystem(clock_->Now()); }

std::string ArtifactManager::ActivePath() const { return active_path_; }

std::string ArtifactManager::VersionedPath(std::string_view build_id) const {
  return base::JoinPath(
      {cfg_.component_dir, cfg_.binary_name + kSeparator + std::string(build_id) + std::string(kExeSuffix)});
}

std::string ArtifactManager::WorkPath(std::string_view kind) const {
  static std::atomic<std::uint64_t> counter{0};
  return base::JoinPath({cfg_.component_dir, fmt::format(".{}.{}-{}-{}", cfg_.binary_name, kind, ::getpid(),
                                                         counter.fetch_add(1) + 1)});
}

void ArtifactManager::RemoveStaleWorkFiles() {
  std::error_code ec;
  fs::directory_iterator it(cfg_.component_dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    for (auto kind : kWorkKinds) {
      std::string prefix = fmt::format(".{}.{}-", cfg_.binary_name, kind);
      if (name.rfind(prefix, 0) == 0) {
        std::error_code rec;
        fs::remove(it->path(), rec);
        if (!rec) log_->Debugf("{}: removed the leftover work file {}", cfg_.component, name);
      }
    }
  }
}

std::string ArtifactManager::ReadTrimmed(const std::string& path) const {
  auto content = base::ReadFile(path, 4096);
  if (!content) return {};
  return std::string(TrimSpace(*content));
}

void ArtifactManager::WriteBuildIDFile(const std::string& build_id) const {
  if (build_id.empty()) return;
  std::string path = base::JoinPath({cfg_.component_dir, cfg_.binary_name + std::string(kBuildIDSuffix)});
  if (ReadTrimmed(path) == build_id) return;
  (void)base::WriteFileAtomic(path, build_id, 0644);
}

void ArtifactManager::SetRejected(const std::string& build_id) {
  {
    std::lock_guard lock(mu_);
    if (rejected_build_id_ == build_id) return;
    rejected_build_id_ = build_id;
  }
  std::string path = base::JoinPath({cfg_.component_dir, cfg_.binary_name + std::string(kRejectedSuffix)});
  if (build_id.empty()) {
    RemoveQuietly(path);
    return;
  }
  auto st = base::WriteFileAtomic(path, build_id, 0644);
  if (!st) log_->Warnf("{}: cannot remember the rejected build {}: {}", cfg_.component, build_id, st.error());
}

void ArtifactManager::ScanInstalled() {
  std::string rejected =
      ReadTrimmed(base::JoinPath({cfg_.component_dir, cfg_.binary_name + std::string(kRejectedSuffix)}));
  if (!rejected.empty() && ValidateBuildID(rejected)) {
    std::lock_guard lock(mu_);
    rejected_build_id_ = rejected;
  }
  if (!IsRegularFile(active_path_)) return;
  {
    std::lock_guard lock(mu_);
    binary_path_ = active_path_;
  }
  std::string build_id;
  std::optional<std::string> active_digest;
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
        if (v.compressed) continue;
        std::error_code sec;
        auto size = fs::file_size(v.path, sec);
        if (sec || size != active_size) continue;
        const auto& want = digest_of_active();
        if (want->empty()) break;
        auto got = HashFile(v.path, DigestAlgo::kBLAKE2b);
        if (got && *got == *want) {
          build_id = v.build_id;
          log_->Infof("{}: installed build {} (same bytes as its versioned file)", cfg_.component, build_id);
          WriteBuildIDFile(build_id);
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
      WriteBuildIDFile(build_id);
    }
  }
  std::string identity;
  if (cfg_.hash_identity) {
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
  if (!kExeSuffix.empty() && ends_with(name, kExeSuffix)) name.remove_suffix(kExeSuffix.size());
  std::string prefix = cfg_.binary_name + kSeparator;
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view id = name.substr(prefix.size());
  if (!ValidateBuildID(id)) return std::nullopt;
  return std::string(id);
}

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
  std::stable_sort(out.begin(), out.end(), [](const Versioned& a, const Versioned& b) { return a.mod_time > b.mod_time; });
  return out;
}

std::string ArtifactManager::CurrentBinaryPath() const {
  std::lock_guard lock(mu_);
  return binary_path_;
}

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
      if (std::find(s.installed_build_ids.begin(), s.installed_build_ids.end(), v.build_id) ==
          s.installed_build_ids.end()) {
        s.installed_build_ids.push_back(v.build_id);
      }
    }
  }
  return s;
}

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

std::string ArtifactManager::RejectedBuildID() const {
  std::lock_guard lock(mu_);
  return rejected_build_id_;
}

bool ArtifactManager::WaitBackground(std::chrono::nanoseconds timeout) { return background_.WaitFor(timeout); }

void ArtifactManager::RecordError(const std::string& message) {
  {
    std::lock_guard lock(mu_);
    last_error_ = message;
  }
  log_->Warnf("{}: {}", cfg_.component, message);
}

void ArtifactManager::Emit(EventType type, std::string error, std::string build_id, std::string version) {
  if (!cfg_.event_bus) return;
  Event e;
  e.type = type;
  e.runner = cfg_.component;
  e.error = std::move(error);
  e.build_id = std::move(build_id);
  e.version = std::move(version);
  cfg_.event_bus->Emit(std::move(e));
}

base::Error ArtifactManager::Failed(const base::Error& err, const std::string& build_id, const std::string& version) {
  Emit(EventType::kArtifactFailed, err.message(), build_id, version);
  return err;
}

base::Result<ComponentManifest> ArtifactManager::FetchManifest(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (manifest_cache_ && Now().Sub(manifest_fetched_at_) < cfg_.manifest_cache_ttl) return *manifest_cache_;
  }
  const std::string url = JoinURL(cfg_.base_url, cfg_.manifest_path);
  const std::string shown = config::RedactURL(url);
  auto [span, span_ctx] = sentry::StartSpan(ctx, "GET", cfg_.manifest_path);
  sentry::SpanFinisher finish_span(span);
  httpclient::Request req;
  req.method = "GET";
  req.url = url;
  if (!cfg_.user_agent.empty()) req.headers.emplace_back("User-Agent", cfg_.user_agent);
  sentry::InjectTraceHeaders(span_ctx, req);
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.manifest_timeout);
  req.connect_timeout = std::min(req.timeout, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  cfg_.download_connect_timeout));
  req.max_body_bytes = static_cast<std::size_t>(cfg_.manifest_max_bytes);
  auto resp = client_->Do(span_ctx, req);
  if (!resp) {
    span.SetStatus("internal_error");
    sentry::AddBreadcrumb(kBreadcrumbCategory, "manifest request failed: " + shown);
    return base::Fail(resp.error());
  }
  span.SetHTTPStatus(resp->status);
  if (resp->status != 200) {
    sentry::AddBreadcrumb(kBreadcrumbCategory, fmt::format("manifest {} answered HTTP {}", shown, resp->status));
    return base::Fail(StatusError(resp->status, resp->body));
  }
  auto m = ParseManifest(resp->body);
  if (!m) {
    sentry::AddBreadcrumb(kBreadcrumbCategory, "manifest cannot be decoded: " + shown);
    return base::Fail(base::Error::Wrap(m.error(), "decode manifest from " + shown));
  }
  auto shared = std::make_shared<const ComponentManifest>(std::move(*m));
  std::lock_guard lock(mu_);
  manifest_cache_ = shared;
  manifest_fetched_at_ = Now();
  last_check_ = manifest_fetched_at_;
  return *shared;
}

base::Result<bool> ArtifactManager::EnsureLatest(const base::Context& ctx) {
  std::string current, binary, identity, version, rejected;
  base::Time last;
  {
    std::lock_guard lock(mu_);
    current = build_id_;
    binary = binary_path_;
    last = last_check_;
    identity = identity_hash_;
    version = version_;
    rejected = rejected_build_id_;
  }
  const bool installed = IsRegularFile(binary);
  if (installed && !last.IsZero() && Now().Sub(last) < cfg_.manifest_cache_ttl) return false;

  auto manifest = FetchManifest(ctx);
  if (!manifest) {
    if (installed) {
      RecordError("release manifest cannot be fetched: " + manifest.error().message());
      return false;
    }
    return base::Fail(Failed(base::Error::Wrap(manifest.error(), "fetch release manifest")));
  }
  auto it = manifest->components.find(cfg_.component);
  if (it == manifest->components.end()) {
    std::string msg = fmt::format("release manifest has no release of {}", cfg_.component);
    if (installed) {
      RecordError(msg);
      return false;
    }
    return base::Fail(Failed(base::Error(msg)));
  }
  const ComponentRelease& release = it->second;
  if (release.deprecated) {
    log_->Warnf("{}: release {} ({}) is deprecated", cfg_.component, release.version, release.build_id);
  }
  if (auto st = ValidateBuildID(release.build_id); !st) {
    return base::Fail(Failed(base::Error::Wrap(st.error(), "release of " + cfg_.component), release.build_id,
                             release.version));
  }

  // A build rolled back after a crash is skipped until the manifest names another.
  if (!rejected.empty()) {
    if (release.build_id == rejected) {
      {
        std::lock_guard lock(mu_);
        last_check_ = Now();
      }
      RecordError(fmt::format("release {} ({}) was rolled back after a crash; waiting for another release",
                              release.version, release.build_id));
      return false;
    }
    log_->Infof("{}: the manifest names {} instead of the rolled-back build {}", cfg_.component, release.build_id,
                rejected);
    SetRejected("");
  }

  const bool active_exists = IsRegularFile(active_path_);
  bool compare_build_id = true;
  if (cfg_.hash_identity && !identity.empty() && active_exists) {
    auto name = cfg_.artifact_name(kOSName, kArchName);
    std::optional<ChecksumMatch> expected;
    if (name) expected = ExpectedIdentityHash(release, *name);
    if (expected && DigestEqual(expected->value, identity)) {
      log_->Infof("{}: build {} ({}) is installed ({} identity)", cfg_.component, release.build_id,
                  release.version, expected->algo);
      {
        std::lock_guard lock(mu_);
        last_check_ = Now();
        version_ = release.version;
        build_id_ = release.build_id;
        binary_path_ = active_path_;
      }
      WriteBuildIDFile(release.build_id);
      return false;
    }
    if (expected) compare_build_id = false;
  }
  if (compare_build_id && release.build_id == current && active_exists) {
    log_->Infof("{}: build {} ({}) is up to date", cfg_.component, release.build_id, release.version);
    {
      std::lock_guard lock(mu_);
      last_check_ = Now();
      version_ = release.version;
      binary_path_ = active_path_;
    }
    WriteBuildIDFile(release.build_id);
    return false;
  }
  if (cfg_.hash_identity && !version.empty()) {
    log_->Infof("{}: update from version {} to {}", cfg_.component, version, release.version);
  } else {
    log_->Infof("{}: update from build {} to build {} ({})", cfg_.component, current.empty() ? "(none)" : current,
                release.build_id, release.version);
  }
  return Download(ctx, release, current);
}

base::Result<bool> ArtifactManager::Download(const base::Context& ctx, const ComponentRelease& release,
                                             const std::string& old_build_id) {
  const std::string& id = release.build_id;
  const std::string& ver = release.version;
  auto name = cfg_.artifact_name(kOSName, kArchName);
  if (!name) return base::Fail(Failed(base::Error::Wrap(name.error(), "artifact name"), id, ver));

  const ArtifactEntry* entry = nullptr;
  for (const auto& e : release.artifacts) {
    if (e.name == *name + std::string(kZstSuffix)) {
      entry = &e;
      break;
    }
  }
  const bool compressed = entry != nullptr;
  if (entry == nullptr) {
    for (const auto& e : release.artifacts) {
      if (e.name == *name) {
        entry = &e;
        break;
      }
    }
  }
  if (entry == nullptr) {
    return base::Fail(Failed(base::Errorf("release {} has no artifact {}", id, *name), id, ver));
  }

  const std::string b2 = std::string(StripPrefix(entry->b2sum, kBlake2bPrefix));
  const std::string sha = std::string(StripPrefix(entry->checksum, kSha256Prefix));
  const std::string b2_dec = std::string(StripPrefix(entry->b2sum_decompressed, kBlake2bPrefix));
  const std::string sha_dec = std::string(StripPrefix(entry->checksum_decompressed, kSha256Prefix));
  // Only bytes pinned by a digest are ever run.
  if (b2.empty() && sha.empty() && (!compressed || (b2_dec.empty() && sha_dec.empty()))) {
    return base::Fail(Failed(base::Errorf("artifact {} of release {} carries no digest", entry->name, id), id, ver));
  }

  std::string url = (HasScheme(entry->url, "http://") || HasScheme(entry->url, "https://"))
                        ? entry->url
                        : JoinURL(cfg_.base_url, entry->url);
  if (!HasScheme(url, "https://")) {
    if (!HasScheme(url, "http://") || !IsLoopbackHost(URLHost(url))) {
      return base::Fail(Failed(base::Errorf("artifact {} of release {} is not served over HTTPS", entry->name, id),
                               id, ver));
    }
  }

  if (auto st = base::MakeDirs(cfg_.component_dir, 0755); !st) {
    return base::Fail(base::Error::Wrap(st.error(), "create component directory"));
  }

  // Sizes come from the server: double without overflowing.
  std::int64_t needed = entry->size;
  if (entry->size_decompressed > entry->size) {
    needed = entry->size_decompressed > INT64_MAX / 2 ? INT64_MAX : 2 * entry->size_decompressed;
  }
  if (needed > 0) {
    if (auto free = os::FreeDiskSpace(cfg_.component_dir);
        free && *free < static_cast<std::uint64_t>(needed)) {
      return base::Fail(Failed(
          base::Errorf("not enough disk space for release {}: {} bytes needed, {} bytes free", id, needed, *free),
          id, ver));
    }
  }
  const auto max = static_cast<std::uint64_t>(cfg_.max_download_bytes);
  if (entry->size > 0 && static_cast<std::uint64_t>(entry->size) > max) {
    return base::Fail(Failed(
        base::Errorf("artifact {} declares {} bytes, above the limit of {} bytes", entry->name, entry->size, max), id,
        ver));
  }
  std::uint64_t max_output = max;
  if (compressed && entry->size_decompressed > 0) {
    if (static_cast<std::uint64_t>(entry->size_decompressed) > max) {
      return base::Fail(Failed(base::Errorf("artifact {} declares {} decompressed bytes, above the limit of {} bytes",
                                            entry->name, entry->size_decompressed, max),
                               id, ver));
    }
    max_output = static_cast<std::uint64_t>(entry->size_decompressed);
  }

  DownloadSpec spec;
  spec.url = url;
  spec.work_path = WorkPath("download");
  spec.compressed = compressed;
  spec.max_output_bytes = max_output;
  if (compressed) {
    spec.output_digest = !b2_dec.empty() ? DigestAlgo::kBLAKE2b : !sha_dec.empty() ? DigestAlgo::kSHA256 : DigestAlgo::kNone;
  }
  Emit(EventType::kUpdateFound, {}, id, ver);

  auto result = DownloadWithRetry(ctx, spec);
  if (!result) {
    RemoveQuietly(spec.work_path);
    return base::Fail(Failed(base::Error::Wrap(result.error(), "download release " + id), id, ver));
  }
  auto reject = [&](base::Error err, std::string event_text) -> base::Result<bool> {
    RemoveQuietly(spec.work_path);
    Emit(EventType::kArtifactFailed, std::move(event_text), id, ver);
    return base::Fail(std::move(err));
  };
  const std::string label = compressed ? "compressed artifact" : "artifact";
  if (!b2.empty() || !sha.empty()) {
    const bool use_b2 = !b2.empty();
    const std::string& want = use_b2 ? b2 : sha;
    const std::string& got = use_b2 ? result->stream_blake2b : result->stream_sha256;
    if (!DigestEqual(want, got)) {
      return reject(base::Errorf("{} {} mismatch: expected {}, computed {}", label, use_b2 ? "blake2b" : "sha256",
                                 base::AsciiLower(want), got),
                    label + " checksum mismatch");
    }
  }
  if (compressed && spec.output_digest != DigestAlgo::kNone) {
    const bool use_b2 = spec.output_digest == DigestAlgo::kBLAKE2b;
    const std::string& want = use_b2 ? b2_dec : sha_dec;
    if (!DigestEqual(want, result->output_digest)) {
      return reject(base::Errorf("decompressed artifact {} mismatch: expected {}, computed {}",
                                 use_b2 ? "blake2b" : "sha256", base::AsciiLower(want), result->output_digest),
                    use_b2 ? "decompressed artifact blake2b mismatch" : "decompressed artifact sha256 mismatch");
    }
    log_->Infof("{}: decompressed artifact of {} verified ({})", cfg_.component, id, DigestAlgoName(spec.output_digest));
  }
  if (cfg_.verify_hook) {
    if (auto st = cfg_.verify_hook(spec.work_path); !st) {
      auto err = base::Error::Wrap(st.error(), "verify release " + id);
      return reject(err, err.message());
    }
  }
  MakeExecutable(spec.work_path);
  const std::string versioned = VersionedPath(id);
  if (auto st = Rename(spec.work_path, versioned); !st) {
    return reject(st.error(), st.error().message());
  }
  {
    std::lock_guard lock(mu_);
    pending_ = Pending{versioned, id, ver, old_build_id};
  }
  log_->Infof("{}: release {} ({}) downloaded and verified, pending activation", cfg_.component, id, ver);
  return true;
}

base::Result<SinkResult> ArtifactManager::DownloadWithRetry(const base::Context& ctx, const DownloadSpec& spec) {
  std::optional<base::Error> last;
  int attempts = 0;
  for (int n = 0; n < cfg_.download_attempts; ++n) {
    if (n > 0) {
      auto delay = cfg_.retry_delay_unit * (n * n);
      log_->Infof("{}: download retry {} of {} in {} ms", cfg_.component, n, cfg_.download_attempts - 1,
                  std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
      if (!base::SleepFor(ctx, delay)) return base::Fail(ctx.Err().value_or(base::ErrCanceled));
    }
    RemoveQuietly(spec.work_path);
    ++attempts;
    Attempt a = DownloadOnce(ctx, spec);
    if (a.result) return std::move(a.result);
    log_->Warnf("{}: download attempt {} of {} failed: {}", cfg_.component, n + 1, cfg_.download_attempts,
                a.result.error());
    last = a.result.error();
    if (!a.retryable) break;
  }
  RemoveQuietly(spec.work_path);
  if (!last) return base::Fail("download was not attempted");
  return base::Fail(base::Error::WithCause(
      fmt::format("download failed after {} of {} attempts: {}", attempts, cfg_.download_attempts, last->message()),
      *last));
}

ArtifactManager::Attempt ArtifactManager::DownloadOnce(const base::Context& ctx, const DownloadSpec& spec) {
  using Kind = StreamError::Kind;
  SinkOptions opt;
  opt.compressed = spec.compressed;
  opt.max_stream_bytes = static_cast<std::uint64_t>(cfg_.max_download_bytes);
  opt.max_output_bytes = spec.max_output_bytes;
  opt.window_log_max = cfg_.zstd_window_log_max;
  opt.output_digest = spec.output_digest;
  opt.mode = 0644;
  auto created = ArtifactSink::Create(spec.work_path, opt);
  if (!created) return {base::Fail(created.error()), false};
  std::unique_ptr<ArtifactSink> sink = std::move(*created);

  std::optional<base::Error> sink_error;
  bool discard = false;
  std::uint64_t discarded = 0;
  std::string head;
  const std::string shown = config::RedactURL(spec.url);
  auto [span, span_ctx] = sentry::StartSpan(ctx, "GET", shown);
  sentry::SpanFinisher finish_span(span);
  httpclient::Request req;
  req.method = "GET";
  req.url = spec.url;
  if (!cfg_.user_agent.empty()) req.headers.emplace_back("User-Agent", cfg_.user_agent);
  sentry::InjectTraceHeaders(span_ctx, req);
  req.timeout = std::chrono::milliseconds(0);
  req.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.download_connect_timeout);
  req.low_speed_bytes = static_cast<long>(cfg_.download_low_speed_bytes);
  req.low_speed_time = std::max(std::chrono::seconds(1),
                                std::chrono::duration_cast<std::chrono::seconds>(cfg_.download_low_speed_time));
  req.max_body_bytes = static_cast<std::size_t>(cfg_.max_download_bytes);
  req.on_body = [&](std::string_view chunk) {
    if (head.size() < kErrorBodyBytes) head.append(chunk.substr(0, kErrorBodyBytes - head.size()));
    if (discard) {
      // Bounded like the body itself: a server that keeps sending is cut off.
      discarded += chunk.size();
      return discarded <= static_cast<std::uint64_t>(cfg_.max_download_bytes);
    }
    auto st = sink->Write(chunk);
    if (st) return true;
    sink_error = st.error();
    const auto* se = st.error().As<StreamError>();
    if (se != nullptr && (se->kind == Kind::kTooLarge || se->kind == Kind::kOutputTooLarge)) return false;
    // Keep reading (and dropping) the body: an error status may still explain it.
    discard = true;
    return true;
  };
  auto resp = client_->Do(span_ctx, req);
  if (!resp) {
    span.SetStatus("internal_error");
    sink->Abandon();
    if (sink_error) return {base::Fail(*sink_error), IsRetryableDownloadError(*sink_error)};
    if (ctx.Done()) return {base::Fail(ctx.Err().value_or(base::ErrCanceled)), false};
    return {base::Fail(base::Error::Wrap(resp.error(), "GET " + shown)), IsRetryableDownloadError(resp.error())};
  }
  span.SetHTTPStatus(resp->status);
  if (resp->status != 200) {
    sink->Abandon();
    const long s = resp->status;
    return {base::Fail(StatusError(s, head)), s == 408 || s == 429 || s == 502 || s == 503 || s == 504};
  }
  if (sink_error) {
    sink->Abandon();
    return {base::Fail(*sink_error), IsRetryableDownloadError(*sink_error)};
  }
  if (std::string cl = resp->Header("Content-Length"); !cl.empty()) {
    std::uint64_t declared = 0;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), declared);
    if (ec == std::errc() && declared > static_cast<std::uint64_t>(cfg_.max_download_bytes)) {
      sink->Abandon();
      return {base::Failf("artifact declares {} bytes, above the limit of {} bytes", declared, cfg_.max_download_bytes),
              false};
    }
  }
  auto finished = sink->Finish();
  if (!finished) return {base::Fail(finished.error()), IsRetryableDownloadError(finished.error())};
  return {std::move(*finished), false};
}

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
