/*
 * Lists containers and images by running command-line clients and turning their output into model
 * rows, and looks for newer image tags. GetContainers and GetDockerImages ask the cache first,
 * then run a client through tool::RunTool, hand its output to a parser and save the finished list.
 * For each tagged image CheckImageUpdate combines client inspections with, for the tag latest, the
 * tags that RegistryTags fetches over HTTP. A client or registry failure is logged or taken as no
 * answer; it does not become an error of those two calls.
 */
#include "platform/containers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "cache/components.h"
#include "httpclient/httpclient.h"
#include "httpclient/url.h"
#include "logger/logger.h"
#include "models/codec_json.h"
#include "os/job.h"
#include "platform/tool.h"

namespace platform {

// Prints one JSON object per line, the form ParseContainerLines expects; --all includes stopped
// containers.
const std::vector<std::string> kContainerListArgs = {"ps", "--all", "--no-trunc", "--format", "{{json .}}"};
// The answer to these arguments is read as a single JSON array by ParseSecondContainerList, so the
// two argument lists and their parsers must be changed in pairs.
const std::vector<std::string> kSecondContainerListArgs = {"ps", "--all", "--format", "json"};
// Full identifiers (--no-trunc): the short ones are cut to 12 hexadecimal
// digits and never equal the identifier an inspection prints.
const std::vector<std::string> kImageListArgs = {
    "images", "--no-trunc", "--format", "{{.Repository}}\t{{.Tag}}\t{{.ID}}\t{{.CreatedAt}}\t{{.Size}}"};

namespace {

// The client prints this in place of a missing repository or tag; ParseImageLines drops such rows
// because no name:tag reference can be built from them.
constexpr std::string_view kNone = "<none>";
constexpr std::string_view kLatest = "latest";
// Largest registry answer read.
constexpr std::size_t kMaxRegistryBody = std::size_t{4} << 20;

// One line of the primary client's container listing.
struct ContainerLine {
  std::string id, names, image, state, status, ports, labels;
};
// Pairs each JSON key with the member it fills. Ports and labels arrive as one comma-separated
// string each and are taken apart later by ParseContainerLines.
constexpr auto CodecFields(models::codec::Tag<ContainerLine>) {
  using models::codec::Field;
  return models::codec::Record("ContainerLine", "container line",
                               Field{"ID", &ContainerLine::id},
                               Field{"Names", &ContainerLine::names},
                               Field{"Image", &ContainerLine::image},
                               Field{"State", &ContainerLine::state},
                               Field{"Status", &ContainerLine::status},
                               Field{"Ports", &ContainerLine::ports},
                               Field{"Labels", &ContainerLine::labels});
}

// Keeps empty pieces and returns at least one: "a,,b" gives three and "" gives one empty piece, so
// callers skip empties themselves. The pieces are views into `s` and must not outlive its text.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

// A decimal integer, or 0 when the text is not one.
std::int64_t Int(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text has to be consumed, so "80x", a blank, a leading space and a value too large
  // for 64 bits all give 0.
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

// The container side of a port entry: "80/tcp".
void ReadContainerSide(std::string_view side, models::ContainerPort& port) {
  auto parts = Split(side, '/');
  // Without exactly one slash the port keeps its default values. A range such as "8000-8001/tcp"
  // passes this check, but its number reads as 0.
  if (parts.size() != 2) return;
  port.private_port = Int(parts[0]);
  port.protocol = std::string(base::TrimSpace(parts[1]));
}

// A string member, or empty when it is missing or not a string.
std::string Text(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Repository names as the registry knows them: lower-case letters, digits
// and the separators '.', '_', '-' and '/'. Anything else (a query, a
// fragment, credentials, a path step) never reaches an address.
bool PlainRepositoryName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '/' || name.back() == '/') return false;
  if (name.find("..") != std::string_view::npos || name.find("//") != std::string_view::npos) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' || c == '/';
  });
}

// Accepts dot-separated digit groups with an optional leading v. `digit` tells whether the last
// character was a digit: a dot is allowed only after one, and the text must end on one. So "v1.10"
// passes, while "1..2", "1." and "1.2-rc1" do not.
bool IsVersionTag(std::string_view tag) {
  if (!tag.empty() && tag.front() == 'v') tag.remove_prefix(1);
  if (tag.empty()) return false;
  bool digit = false;
  for (char c : tag) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && digit) {
      digit = false;
    } else {
      return false;
    }
  }
  return digit;
}

// Lets identifiers printed with and without the algorithm prefix compare equal: "sha256:ab12" and
// "ab12" both become "ab12".
std::string StripSha256(std::string_view id) {
  if (id.starts_with("sha256:")) id.remove_prefix(7);
  return std::string(id);
}

}  // namespace

// --- Parsers ----------------------------------------------------------------

models::ContainerPort ParsePortEntry(std::string_view entry) {
  models::ContainerPort port;
  std::size_t arrow = entry.find("->");
  if (arrow == std::string_view::npos) {
    ReadContainerSide(base::TrimSpace(entry), port);
    return port;
  }
  if (entry.find("->", arrow + 2) != std::string_view::npos) return port;  // not exactly two pieces
  std::string_view host = base::TrimSpace(entry.substr(0, arrow));
  std::string_view side = base::TrimSpace(entry.substr(arrow + 2));
  if (host.find(':') != std::string_view::npos) {
    auto parts = Split(host, ':');
    if (parts.size() == 2) {
      port.ip = std::string(base::TrimSpace(parts[0]));
      port.public_port = Int(parts[1]);
    }
  }
  ReadContainerSide(side, port);
  return port;
}

std::vector<models::ContainerInfo> ParseContainerLines(std::string_view output, std::string_view runtime) {
  std::vector<models::ContainerInfo> out;
  for (std::string_view line : Split(base::TrimSpace(output), '\n')) {
    line = base::TrimSpace(line);
    if (line.empty()) continue;
    auto row = models::Decode<ContainerLine>(line);
    // A line that does not decode is dropped by itself, so one bad line does not cost the rest of
    // the listing.
    if (!row) continue;
    models::ContainerInfo c;
    c.id = row->id;
    c.name = row->names;
    c.image = row->image;
    c.state = row->state;
    c.status = row->status;
    c.runtime = std::string(runtime);
    if (!row->ports.empty()) {
      for (std::string_view entry : Split(row->ports, ',')) {
        entry = base::TrimSpace(entry);
        if (!entry.empty()) c.ports.push_back(ParsePortEntry(entry));
      }
    }
    if (!row->labels.empty()) {
      for (std::string_view entry : Split(row->labels, ',')) {
        entry = base::TrimSpace(entry);
        std::size_t eq = entry.find('=');
        if (entry.empty() || eq == std::string_view::npos) continue;
        // Splits at the first '=' only, so "a=b=c" stores "b=c" under "a"; a key that appears
        // twice keeps its last value.
        c.labels[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Fails only when the text as a whole is not a JSON array. Elements that are not objects are
// skipped, and a missing or non-text member becomes an empty string.
base::Result<std::vector<models::ContainerInfo>> ParseSecondContainerList(std::string_view output) {
  auto doc = base::ParseJson(output);
  if (!doc) return base::Fail(base::Error::Wrap(doc.error(), "decode the container list"));
  if (!doc->is_array()) return base::Fail("decode the container list: not a JSON array");
  std::vector<models::ContainerInfo> out;
  for (const auto& obj : *doc) {
    if (!obj.is_object()) continue;
    models::ContainerInfo c;
    c.id = Text(obj, "Id");
    c.name = Text(obj, "Names");
    // This client prints the names as a list; its first name is the name.
    if (auto names = obj.find("Names"); c.name.empty() && names != obj.end() && names->is_array() &&
                                        !names->empty() && names->front().is_string()) {
      c.name = names->front().get<std::string>();
    }
    // Last resort, after "Names" as a string and then as a list have both given nothing.
    if (c.name.empty()) c.name = Text(obj, "Name");
    c.image = Text(obj, "Image");
    c.state = Text(obj, "State");
    c.status = Text(obj, "Status");
    c.started_at = Text(obj, "StartedAt");
    c.runtime = std::string(kSecondRuntimeName);
    out.push_back(std::move(c));
  }
  return out;
}

// Reads a number followed by a unit, in steps of 1024 and without regard to case: "1.5GB" is 1.5 *
// 1073741824 = 1610612736, and "12.3kB" is 12595 after cutting the fraction. Any other single-word
// unit, such as "B", counts as plain bytes.
std::int64_t ParseImageSize(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return 0;
  double number = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc()) return 0;
  std::string_view unit = base::TrimSpace(text.substr(static_cast<std::size_t>(p - text.data())));
  // A bare number is rejected, and so is text with a further word behind the unit; both give 0.
  if (unit.empty() || unit.find_first_of(" \t") != std::string_view::npos) return 0;
  std::string u(unit);
  for (char& c : u) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  double mult = 1;
  if (u == "KB") {
    mult = 1024.0;
  } else if (u == "MB") {
    mult = 1048576.0;
  } else if (u == "GB") {
    mult = 1073741824.0;
  } else if (u == "TB") {
    mult = 1099511627776.0;
  }
  double bytes = number * mult;
  // std::from_chars also accepts "inf" and "nan", which must not reach the integer cast.
  if (!std::isfinite(bytes) || bytes < 0) return 0;
  // Casting a double beyond the 64-bit range is undefined, so values near the limit of about
  // 9.22e18 are clamped first.
  if (bytes >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(bytes);
}

std::vector<models::DockerImage> ParseImageLines(std::string_view output) {
  std::vector<models::DockerImage> out;
  for (std::string_view line : Split(base::TrimSpace(output), '\n')) {
    line = base::TrimSpace(line);
    if (line.empty()) continue;
    auto f = Split(line, kImageFieldSeparator);
    // A row needs all five columns of kImageListArgs, because the fields are addressed by position
    // below.
    if (f.size() < 5) continue;
    for (auto& field : f) field = base::TrimSpace(field);
    if (f[0] == kNone || f[1] == kNone) continue;
    models::DockerImage img;
    img.repository = std::string(f[0]);
    img.tag = std::string(f[1]);
    img.image_id = std::string(f[2]);
    img.created = std::string(f[3]);
    img.size = ParseImageSize(f[4]);
    out.push_back(std::move(img));
  }
  return out;
}

// Takes the part after '@' of "name@sha256:...". Anything without exactly one '@' gives an empty
// string, which CheckImageUpdate treats as digest unknown.
std::string ParseRepoDigest(std::string_view text) {
  auto parts = Split(base::TrimSpace(text), '@');
  if (parts.size() != 2) return {};
  return std::string(parts[1]);
}

std::string ParseManifestDigest(std::string_view json) {
  auto doc = base::ParseJson(json);
  if (!doc || !doc->is_object()) return {};
  auto config = doc->find("config");
  // A document without a "config" object has no digest to offer here; the empty result means
  // unknown, not an error.
  if (config == doc->end() || !config->is_object()) return {};
  return Text(*config, "digest");
}

base::Result<std::vector<std::string>> ParseRegistryTags(std::string_view json) {
  auto doc = base::ParseJson(json);
  if (!doc) return base::Fail(base::Error::Wrap(doc.error(), "decode the tag list"));
  if (!doc->is_object()) return base::Fail("decode the tag list: not a JSON object");
  std::vector<std::string> out;
  auto results = doc->find("results");
  // Valid JSON without a "results" array counts as a registry with no tags, whereas unreadable
  // JSON is an error that RegistryTags logs.
  if (results == doc->end() || !results->is_array()) return out;
  for (const auto& r : *results) {
    if (!r.is_object()) continue;
    std::string name = Text(r, "name");
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

// Turns an image's repository into the name used in the registry address, or nullopt when it must
// not be looked up. A name with a slash has to start with registry_host_prefix, which is cut off;
// a name still without a slash then gets the official namespace put in front. The check by
// PlainRepositoryName comes before either result is returned.
std::optional<std::string> RegistryRepository(std::string_view repository, const PlatformOptions& opts) {
  std::string_view name = repository;
  if (name.find('/') != std::string_view::npos) {
    if (!name.starts_with(opts.registry_host_prefix)) return std::nullopt;  // another registry
    name.remove_prefix(opts.registry_host_prefix.size());
  }
  if (!PlainRepositoryName(name)) return std::nullopt;
  if (name.find('/') == std::string_view::npos) return opts.registry_official_namespace + std::string(name);
  return std::string(name);
}

// Returns 1, -1 or 0 by comparing the groups as numbers, so "1.10" is above "1.9" although it
// sorts lower as text. A leading v and everything from the first '-' are ignored, and the shorter
// version is filled up with zeros, which makes "v1.10.0" equal to "1.10".
int CompareVersions(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view t) {
    if (!t.empty() && t.front() == 'v') t.remove_prefix(1);
    t = t.substr(0, t.find('-'));
    std::vector<std::int64_t> out;
    for (std::string_view p : Split(t, '.')) out.push_back(Int(p));
    return out;
  };
  auto pa = parts(a), pb = parts(b);
  const std::size_t n = std::max(pa.size(), pb.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::int64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

std::vector<std::string> SortVersionTags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  for (const auto& t : tags) {
    if (t != kLatest && IsVersionTag(t)) out.push_back(t);
  }
  // Newest first, and stable so that equal versions keep the registry's order: "1.9", "1.10",
  // "v1.10.0" becomes "1.10", "v1.10.0", "1.9".
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return CompareVersions(a, b) > 0; });
  return out;
}

// --- The facet --------------------------------------------------------------

base::Result<std::vector<models::ContainerInfo>> Containers::ListPrimaryContainers(const base::Context& ctx) {
  std::vector<std::string> argv = {opts_.container_client};
  argv.insert(argv.end(), kContainerListArgs.begin(), kContainerListArgs.end());
  auto run = tool::RunTool(ctx, argv, opts_);
  if (!run.ok()) return base::Fail(*run.error);
  return ParseContainerLines(run.out, opts_.container_client);
}

base::Result<std::vector<models::ContainerInfo>> Containers::ListSecondContainers(const base::Context& ctx) {
  std::vector<std::string> argv = {opts_.second_container_client};
  argv.insert(argv.end(), kSecondContainerListArgs.begin(), kSecondContainerListArgs.end());
  auto run = tool::RunTool(ctx, argv, opts_);
  if (!run.ok()) return base::Fail(*run.error);
  return ParseSecondContainerList(run.out);
}

// Asks the second client only when the first gave no rows, whether it is not installed, failed or
// has no containers. The two lists are never merged.
base::Result<std::vector<models::ContainerInfo>> Containers::GetContainers(const base::Context& ctx) {
  const std::string dir = commands_.GetDataPath();
  if (auto hit = cache::Containers().Get(dir, ctx)) return std::move(*hit);
  std::vector<models::ContainerInfo> list;
  if (os::LookPath(opts_.container_client)) {
    auto primary = ListPrimaryContainers(ctx);
    if (primary) {
      list = std::move(*primary);
    } else {
      logger::Debugf("containers: {} listing failed: {}", opts_.container_client, tool::Printable(primary.error().message()));
    }
  }
  if (list.empty() && os::LookPath(opts_.second_container_client)) {
    auto second = ListSecondContainers(ctx);
    if (second) {
      list = std::move(*second);
    } else {
      logger::Debugf("containers: {} listing failed: {}", opts_.second_container_client,
                     tool::Printable(second.error().message()));
    }
  }
  if (auto saved = cache::Containers().Save(dir, list, ctx); !saved) {
    logger::Warnf("cannot cache the container list: {}", saved.error());
  }
  return list;
}

std::vector<std::string> Containers::RegistryTags(const base::Context& ctx, httpclient::Transport& http,
                                                  const std::string& repository) {
  auto name = RegistryRepository(repository, opts_);
  if (!name) return {};
  const std::string url = opts_.registry_tags_base + *name + opts_.registry_tags_suffix;
  // Checked before the request is built, so an address that is neither https nor loopback is never
  // contacted.
  if (!httpclient::IsSecureOrLoopbackURL(url)) {
    logger::Debugf("images: the registry address is neither https nor loopback; no tags");
    return {};
  }
  httpclient::Request req;
  req.url = url;
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(opts_.tool_timeout);
  req.max_body_bytes = kMaxRegistryBody;
  // The same limit is set on the request and on the context; the context also carries the caller's
  // own cancellation into the request.
  auto [bounded, cancel] = base::WithTimeout(ctx, opts_.tool_timeout);
  auto resp = http.Do(bounded, req);
  // Called right after the request, ahead of the early returns below, so the timeout is released
  // on each path.
  cancel();
  if (!resp) {
    logger::Debugf("images: tag listing of {} failed: {}", *name, resp.error());
    return {};
  }
  if (resp->status != 200) {
    logger::Debugf("images: tag listing of {} answered HTTP {}", *name, resp->status);
    return {};
  }
  auto tags = ParseRegistryTags(resp->body);
  if (!tags) {
    logger::Debugf("images: tag listing of {}: {}", *name, tags.error());
    return {};
  }
  return std::move(*tags);
}

// Returns nullopt when no update is found or the question cannot be answered. An image tagged
// latest is compared with the highest version tag in the registry; an image with any other tag is
// compared with latest. Only the first case needs RegistryTags.
std::optional<ImageUpdate> Containers::CheckImageUpdate(const base::Context& ctx, httpclient::Transport& http,
                                                        const std::string& repository, const std::string& tag,
                                                        const std::string& image_id) {
  const std::string& client = opts_.container_client;
  const std::vector<std::string> env = {opts_.manifest_query_env};
  ImageUpdate u;
  auto digest = tool::RunTool(ctx, {client, "image", "inspect", "--format", "{{index .RepoDigests 0}}", repository + ":" + tag},
                              opts_);
  // A failed inspection leaves current_digest empty and the check goes on without it.
  if (digest.ok()) u.current_digest = ParseRepoDigest(digest.out);

  if (tag == kLatest) {
    auto tags = RegistryTags(ctx, http, repository);
    if (tags.empty()) return std::nullopt;
    auto versions = SortVersionTags(tags);
    if (versions.empty()) return std::nullopt;
    const std::string& candidate = versions.front();
    auto manifest = tool::RunTool(ctx, {client, "manifest", "inspect", repository + ":" + candidate}, opts_, env);
    if (manifest.ok()) u.latest_digest = ParseManifestDigest(manifest.out);
    // The emptiness test keeps two failed lookups from counting as equal digests and hiding an
    // update. When just the manifest lookup fails, the update is still reported, with
    // latest_digest empty.
    if (!u.current_digest.empty() && u.current_digest == u.latest_digest) return std::nullopt;
    u.latest_tag = candidate;
    // This is the number of version tags found, not of those newer than the image. It has to be
    // read before `versions` is moved on the next line.
    u.update_count = static_cast<std::int64_t>(versions.size());
    u.available_tags = std::move(versions);
    return u;
  }

  auto manifest = tool::RunTool(ctx, {client, "manifest", "inspect", repository + ":latest"}, opts_, env);
  // Only success matters here, as the output is not used: if the client cannot find a latest tag,
  // there is nothing to offer.
  if (!manifest.ok()) return std::nullopt;
  u.latest_tag = std::string(kLatest);
  u.update_count = 1;
  u.available_tags = {std::string(kLatest)};
  auto latest = tool::RunTool(ctx, {client, "image", "inspect", "--format", "{{.Id}}", repository + ":latest"}, opts_);
  // This inspection looks at the local store. If latest has not been pulled, the update is
  // reported without a digest.
  if (!latest.ok()) return u;
  const std::string latest_id = StripSha256(base::TrimSpace(latest.out));
  // Both tags name the same local image, so moving to latest would change nothing.
  if (latest_id == StripSha256(image_id)) return std::nullopt;
  u.latest_digest = latest_id;
  return u;
}

// Returns an empty list, not an error, when the client is missing or its listing fails. Those two
// paths leave before the save, so the next call tries again instead of finding an empty list in
// the cache.
base::Result<std::vector<models::DockerImage>> Containers::GetDockerImages(const base::Context& ctx) {
  const std::string dir = commands_.GetDataPath();
  if (auto hit = cache::Images().Get(dir, ctx)) return std::move(*hit);
  if (!os::LookPath(opts_.container_client)) {
    logger::Debugf("images: no {} client on PATH", opts_.container_client);
    return std::vector<models::DockerImage>{};
  }
  std::vector<std::string> argv = {opts_.container_client};
  argv.insert(argv.end(), kImageListArgs.begin(), kImageListArgs.end());
  auto run = tool::RunTool(ctx, argv, opts_);
  if (!run.ok()) {
    logger::Debugf("images: listing failed: {}", tool::Printable(run.error->message()));
    return std::vector<models::DockerImage>{};
  }
  auto images = ParseImageLines(run.out);
  std::shared_ptr<httpclient::Transport> http;
  for (auto& img : images) {
    if (img.tag.empty()) continue;
    // Created on first need and then shared by the remaining images, so an empty listing creates
    // no HTTP client.
    if (!http) http = httpclient::NewHTTPClient();
    if (auto u = CheckImageUpdate(ctx, *http, img.repository, img.tag, img.image_id)) {
      img.update_avail = true;
      img.latest_tag = std::move(u->latest_tag);
      img.update_count = u->update_count;
      img.available_tags = std::move(u->available_tags);
      img.current_digest = std::move(u->current_digest);
      img.latest_digest = std::move(u->latest_digest);
    }
  }
  logger::Debugf("images: {} listed", images.size());
  // Saved after the update checks, so a later cache hit carries their results and spares the
  // client runs and registry requests.
  if (auto saved = cache::Images().Save(dir, images, ctx); !saved) {
    logger::Warnf("cannot cache the image list: {}", saved.error());
  }
  return images;
}

}  // namespace platform
