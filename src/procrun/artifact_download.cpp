// The check-and-download pass: manifest fetch, artifact choice, download
// with retries and verification of the served and decoded bytes.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>

#include "base/file.h"
#include "base/strings.h"
#include "config/redact.h"
#include "httpclient/url.h"
#include "os/disk.h"
#include "os/platform_names.h"
#include "procrun/artifact.h"
#include "procrun/artifact_internal.h"
#include "sentry/sentry.h"

namespace procrun {
using namespace artifact_internal;
using base::TrimSpace;
namespace {

// Limits both the copy of the body kept while downloading and the text that ShortBody cuts out of
// it, so raising it lengthens HTTP error messages in both places.
constexpr std::size_t kErrorBodyBytes = 256;
constexpr std::string_view kBreadcrumbCategory = "release";
// Both prefixes have to stay in lower case, because StripPrefix lowers only the value it compares
// with them.
constexpr std::string_view kSha256Prefix = "sha256:";
constexpr std::string_view kBlake2bPrefix = "blake2b:";
// Texts of transient transport failures (compared in lower case).
constexpr std::string_view kRetryMarkers[] = {"connection reset", "unexpected eof", "transfer closed",
                                              "empty reply"};

// Matches the prefix without regard to case: "SHA256:AB" gives "AB", and a bare "AB" comes back
// unchanged. The result is a view into `value`, so it must not outlive the string behind it.
std::string_view StripPrefix(std::string_view value, std::string_view prefix) {
  if (value.size() >= prefix.size() && base::AsciiLower(value.substr(0, prefix.size())) == prefix) {
    value.remove_prefix(prefix.size());
  }
  return value;
}

// Hex digits may come in either case, so both sides are lowered first: "AB01" equals "ab01".
bool DigestEqual(std::string_view expected, std::string_view computed) { return base::AsciiLower(expected) == base::AsciiLower(computed); }

// Exactly one slash joins the parts, however many either side brings: "base//" and "/x" give
// "base/x". An empty `rel` leaves "base/".
std::string JoinURL(std::string_view base, std::string_view rel) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  return std::string(base) + "/" + std::string(rel);
}

// Keeps an error message short and on one line: at most the first 256 bytes, with line breaks and
// other control characters except tabs turned into blanks.
std::string ShortBody(std::string_view body) {
  std::string out(body.substr(0, kErrorBodyBytes));
  for (auto& c : out) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise be
    // negative, count as below 0x20 and be blanked.
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') c = ' ';
  }
  return std::string(TrimSpace(out));
}

base::Error StatusError(long status, std::string_view body) {
  return base::Errorf("HTTP {}: {}", status, ShortBody(body));
}

// An expected digest: the algorithm's name and the hex value without prefix.
struct ChecksumMatch {
  // Used for the log line only; the comparison in EnsureLatest looks at `value` alone.
  std::string algo;
  std::string value;
};

// The BLAKE2b-512 digest that the installed executable has when it is this
// release's build: the decompressed digest of the plain or compressed entry,
// else the served digest of the plain entry.
std::optional<ChecksumMatch> ExpectedIdentityHash(const ComponentRelease& release, const std::string& artifact) {
  // The first usable entry in manifest order wins. For the artifact "app", an "app.zst" entry that
  // has only b2sum is passed over, since that digest covers the compressed bytes and not the
  // installed executable.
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

// Goes from the most exact evidence to the least: the kind of a stream error, then the transport's
// own classification, then the message text. Among stream errors only a truncated one is worth
// another try. HTTP statuses are not judged here; DownloadOnce decides on those itself.
bool IsRetryableDownloadError(const base::Error& err) {
  if (const auto* se = err.As<StreamError>()) return se->kind == StreamError::Kind::kTruncated;
  // The transport classifies its own failures by libcurl's code.
  if (err.As<httpclient::TransferError>()) return httpclient::IsTransientError(err);
  std::string text = base::AsciiLower(err.message());
  for (auto marker : kRetryMarkers) {
    if (text.find(marker) != std::string::npos) return true;
  }
  return false;
}

// Serves the cached manifest while it is younger than manifest_cache_ttl, otherwise fetches and
// decodes a new one. A failed fetch leaves the cached manifest and both times as they were. The
// caller gets a copy, so it can keep using it after another fetch replaces the cache.
base::Result<ComponentManifest> ArtifactManager::FetchManifest(const base::Context& ctx) {
  {
    // The lock covers only the look at the cache and is released before the request, so a slow
    // server does not hold up other users of mu_.
    std::lock_guard lock(mu_);
    if (manifest_cache_ && Now().Sub(manifest_fetched_at_) < cfg_.manifest_cache_ttl) return *manifest_cache_;
  }
  const std::string url = JoinURL(cfg_.base_url, cfg_.manifest_path);
  // Breadcrumbs and errors use this redacted form; the plain URL goes into the request only.
  const std::string shown = config::RedactURL(url);
  auto [span, span_ctx] = sentry::StartSpan(ctx, "GET", cfg_.manifest_path);
  sentry::SpanFinisher finish_span(span);
  httpclient::Request req;
  req.method = "GET";
  req.url = url;
  if (!cfg_.user_agent.empty()) req.headers.emplace_back("User-Agent", cfg_.user_agent);
  sentry::InjectTraceHeaders(span_ctx, req);
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.manifest_timeout);
  // Connecting may not take longer than the whole request: with a manifest timeout of 10 s and a
  // connect timeout of 30 s, 10 s is used.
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
  auto m = models::Decode<ComponentManifest>(resp->body);
  if (!m) {
    sentry::AddBreadcrumb(kBreadcrumbCategory, "manifest cannot be decoded: " + shown);
    return base::Fail(base::Error::Wrap(m.error(), "read manifest from " + shown));
  }
  auto shared = std::make_shared<const ComponentManifest>(std::move(*m));
  std::lock_guard lock(mu_);
  manifest_cache_ = shared;
  manifest_fetched_at_ = Now();
  // A successful fetch counts as a check before the release has been looked at. An answer from the
  // cache does not pass here, which is why the branches of EnsureLatest that find nothing to
  // install set last_check_ themselves.
  last_check_ = manifest_fetched_at_;
  return *shared;
}

// Returns true only when Download has left a new build in pending_; activating it is a separate
// step. False means that the installed build stays in use, be it current, recently checked or kept
// because no usable release was found. While an executable is installed, a missing manifest or
// release is recorded instead of returned as an error.
base::Result<bool> ArtifactManager::EnsureLatest(const base::Context& ctx) {
  std::string current, binary, identity, version;
  std::vector<std::string> rejected;
  base::Time last;
  {
    // Works on a copy of the state, because the network and disk steps below must not run under
    // mu_.
    std::lock_guard lock(mu_);
    current = build_id_;
    binary = binary_path_;
    last = last_check_;
    identity = identity_hash_;
    version = version_;
    rejected = rejected_;
  }
  const bool installed = IsRegularFile(binary);
  // The shortcut needs an installed file: if the executable has disappeared, the check goes on
  // even within the TTL. A zero time means that no check has happened yet.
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
  // Has to come before any use of the ID in a path: VersionedPath and the build-ID file both take
  // it over as it is.
  if (auto st = ValidateBuildID(release.build_id); !st) {
    return base::Fail(Failed(base::Error::Wrap(st.error(), "release of " + cfg_.component), release.build_id,
                             release.version));
  }

  // A build rolled back after a crash is not installed again, also when
  // the manifest goes back to it after naming others.
  if (std::find(rejected.begin(), rejected.end(), release.build_id) != rejected.end()) {
    {
      std::lock_guard lock(mu_);
      last_check_ = Now();
    }
    RecordError(fmt::format("release {} ({}) was rolled back after a crash; waiting for another release",
                            release.version, release.build_id));
    return false;
  }

  const bool active_exists = IsRegularFile(active_path_);
  // Cleared when the manifest gives an identity digest that differs from the installed one.
  // Differing bytes then lead to a download even if the build IDs agree.
  bool compare_build_id = true;
  if (cfg_.hash_identity && !identity.empty() && active_exists) {
    auto name = cfg_.artifact_name(os::OSName(), os::ArchName());
    std::optional<ChecksumMatch> expected;
    // If the platform's artifact name cannot be determined, `expected` stays empty and the
    // build-ID comparison decides. Download reports the naming error if it comes to that.
    if (name) expected = ExpectedIdentityHash(release, *name);
    if (expected && DigestEqual(expected->value, identity)) {
      log_->Infof("{}: build {} ({}) is installed ({} identity)", cfg_.component, release.build_id,
                  release.version, expected->algo);
      {
        // The bytes match, so the release's build ID and version are taken over even when another
        // build ID, or none, was recorded before.
        std::lock_guard lock(mu_);
        last_check_ = Now();
        version_ = release.version;
        build_id_ = release.build_id;
        binary_path_ = active_path_;
      }
      (void)WriteBuildIDFile(release.build_id);
      return false;
    }
    if (expected) compare_build_id = false;
  }
  // `current` is empty when ScanInstalled could not identify the executable. A validated release
  // ID is not empty, so the two differ and the release is downloaded.
  if (compare_build_id && release.build_id == current && active_exists) {
    log_->Infof("{}: build {} ({}) is up to date", cfg_.component, release.build_id, release.version);
    {
      std::lock_guard lock(mu_);
      last_check_ = Now();
      version_ = release.version;
      binary_path_ = active_path_;
    }
    (void)WriteBuildIDFile(release.build_id);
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

// Runs the cheap refusals first (name, digest, URL, disk space, declared sizes), then downloads to
// a work file, verifies it, and only then gives it its versioned name. Digests are compared after
// DownloadWithRetry has returned, so a mismatch is not retried.
base::Result<bool> ArtifactManager::Download(const base::Context& ctx, const ComponentRelease& release,
                                             const std::string& old_build_id) {
  const std::string& id = release.build_id;
  const std::string& ver = release.version;
  auto name = cfg_.artifact_name(os::OSName(), os::ArchName());
  if (!name) return base::Fail(Failed(base::Error::Wrap(name.error(), "artifact name"), id, ver));

  const ArtifactEntry* entry = nullptr;
  for (const auto& e : release.artifacts) {
    // The compressed copy is preferred wherever it stands in the list; the plain one is looked for
    // only if there is none.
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

  const std::string scheme = httpclient::URLScheme(entry->url);
  // The manifest may give a full URL or a path relative to base_url. The HTTPS test below runs on
  // the finished URL and so covers both forms.
  std::string url = (scheme == "http" || scheme == "https") ? entry->url : JoinURL(cfg_.base_url, entry->url);
  if (!httpclient::IsSecureOrLoopbackURL(url)) {
    return base::Fail(Failed(base::Errorf("artifact {} of release {} is not served over HTTPS", entry->name, id),
                             id, ver));
  }

  if (auto st = base::MakeDirs(cfg_.component_dir, 0755); !st) {
    return base::Fail(base::Error::Wrap(st.error(), "create component directory"));
  }

  // Sizes come from the server: double without overflowing.
  std::int64_t needed = entry->size;
  if (entry->size_decompressed > entry->size) {
    // Example: 30 bytes served and 100 decompressed ask for 200 free bytes; a plain entry of 30
    // bytes with no decompressed size asks for 30. Above half of INT64_MAX the sum is capped
    // instead of doubled.
    needed = entry->size_decompressed > INT64_MAX / 2 ? INT64_MAX : 2 * entry->size_decompressed;
  }
  if (needed > 0) {
    // The check is skipped when the entry declares no size or the free space cannot be read; the
    // download limits still apply.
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
    // A declared size narrows the output limit: with a general limit of 500 bytes and 100
    // declared, the sink is given 100. Without a declaration the general limit stays.
    max_output = static_cast<std::uint64_t>(entry->size_decompressed);
  }

  DownloadSpec spec;
  spec.url = url;
  spec.work_path = WorkPath("download");
  spec.compressed = compressed;
  spec.max_output_bytes = max_output;
  if (compressed) {
    // BLAKE2b goes before SHA-256, as for the served bytes. The same choice picks the expected
    // value after the download, so the two places have to agree. For a plain file the stream
    // digests are enough.
    spec.output_digest = !b2_dec.empty() ? DigestAlgo::kBLAKE2b : !sha_dec.empty() ? DigestAlgo::kSHA256 : DigestAlgo::kNone;
  }
  Emit(EventType::kUpdateFound, {}, id, ver);

  auto result = DownloadWithRetry(ctx, spec);
  if (!result) {
    RemoveQuietly(spec.work_path);
    return base::Fail(Failed(base::Error::Wrap(result.error(), "download release " + id), id, ver));
  }
  // The way out for a file that has arrived but failed a later step: it removes the work file and
  // emits the event before passing the error on. `event_text` may be shorter than the error, which
  // carries the full digests.
  auto reject = [&](base::Error err, std::string event_text) -> base::Result<bool> {
    RemoveQuietly(spec.work_path);
    Emit(EventType::kArtifactFailed, std::move(event_text), id, ver);
    return base::Fail(std::move(err));
  };
  const std::string label = compressed ? "compressed artifact" : "artifact";
  // Compares the bytes as served, before decompression. Only one digest is checked: if the entry
  // has both, BLAKE2b decides and SHA-256 is not looked at. A compressed entry with decompressed
  // digests only skips this step.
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
    // The hook sees the work file, so a refusal leaves nothing under a versioned name.
    if (auto st = cfg_.verify_hook(spec.work_path); !st) {
      auto err = base::Error::Wrap(st.error(), "verify release " + id);
      return reject(err, err.message());
    }
  }
  // Done before the rename, so the file has its final mode when it appears under the versioned
  // name. Both paths lie in component_dir, which keeps the rename within one directory.
  MakeExecutable(spec.work_path);
  const std::string versioned = VersionedPath(id);
  if (auto st = Rename(spec.work_path, versioned); !st) {
    return reject(st.error(), st.error().message());
  }
  {
    std::lock_guard lock(mu_);
    // Set after the rename, so the path in pending_ exists by the time another thread can read it.
    pending_ = Pending{versioned, id, ver, old_build_id};
  }
  log_->Infof("{}: release {} ({}) downloaded and verified, pending activation", cfg_.component, id, ver);
  return true;
}

// Makes up to download_attempts tries and stops early at the first error that DownloadOnce marks
// as not retryable. A limit of zero or less makes no try at all and ends in the "not attempted"
// error.
base::Result<SinkResult> ArtifactManager::DownloadWithRetry(const base::Context& ctx, const DownloadSpec& spec) {
  std::optional<base::Error> last;
  int attempts = 0;
  for (int n = 0; n < cfg_.download_attempts; ++n) {
    if (n > 0) {
      // The pause grows with the square of the retry number: with a unit of 1 s the retries wait
      // 1, 4 and 9 s. The first attempt starts at once.
      auto delay = cfg_.retry_delay_unit * (n * n);
      log_->Infof("{}: download retry {} of {} in {} ms", cfg_.component, n, cfg_.download_attempts - 1,
                  std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
      // Cancelling the context ends the wait. The work file needs no removal here, since Download
      // removes it on every error from this method.
      if (!base::SleepFor(ctx, delay)) return base::Fail(ctx.Err().value_or(base::ErrCanceled));
    }
    // Each attempt starts from the beginning of the artifact, so the remains of the last one must
    // go first.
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
  // Shows whether the tries were used up: "1 of 4 attempts" means that the first error was not
  // retryable.
  return base::Fail(base::Error::WithCause(
      fmt::format("download failed after {} of {} attempts: {}", attempts, cfg_.download_attempts, last->message()),
      *last));
}

// Streams one response into a new sink and returns its result with a flag saying whether another
// attempt makes sense. The sink's own error takes precedence over the transport's, because
// stopping the transfer from on_body makes the request fail as well.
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
  // Failing to create the work file is a local problem, so it is not retried.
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
  // No total duration is set, as the time needed depends on size and connection. The low-speed
  // pair below is what describes a stalled transfer.
  req.timeout = std::chrono::milliseconds(0);
  req.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.download_connect_timeout);
  req.low_speed_bytes = static_cast<long>(cfg_.download_low_speed_bytes);
  // The cast to seconds cuts off fractions, so 500 ms would become 0; the lower bound makes it 1
  // s.
  req.low_speed_time = std::max(std::chrono::seconds(1),
                                std::chrono::duration_cast<std::chrono::seconds>(cfg_.download_low_speed_time));
  req.max_body_bytes = static_cast<std::size_t>(cfg_.max_download_bytes);
  req.on_body = [&](std::string_view chunk) {
    // Keeps the first 256 bytes for an error message, since the body is consumed here. After 200
    // bytes, a chunk of 100 adds only 56. This must come before the `discard` test, so that the
    // text keeps growing after the sink has failed.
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
    // Size errors stop the transfer at once, as reading on would defeat the limit.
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
    // Tested before the transport error is classified, so that a cancelled download is not taken
    // for a transient failure and tried again.
    if (ctx.Done()) return {base::Fail(ctx.Err().value_or(base::ErrCanceled)), false};
    return {base::Fail(base::Error::Wrap(resp.error(), "GET " + shown)), IsRetryableDownloadError(resp.error())};
  }
  span.SetHTTPStatus(resp->status);
  if (resp->status != 200) {
    sink->Abandon();
    const long s = resp->status;
    // Request timeout, too many requests and the gateway or unavailable answers may pass, so they
    // are retried. Others, such as 404 or 500, end the download.
    return {base::Fail(StatusError(s, head)), s == 408 || s == 429 || s == 502 || s == 503 || s == 504};
  }
  // Only now is a sink error reported for a completed request. With a compressed artifact an HTML
  // error page may fail to decode, and the status checked above explains more than the decoding
  // error would.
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

}  // namespace procrun
