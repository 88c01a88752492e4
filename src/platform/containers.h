#pragma once
// Containers and images of the computer's container runtimes, with the
// image update check.
//
// Two runtimes are driven through their command-line clients found on PATH:
// the primary one (containers and images) and a second one, asked for
// containers only when the first lists none. For each tagged image the
// primary client and the public registry's tag listing tell whether a newer
// image is available. Both lists are kept in the inventory cache.
//
// The parsers of the clients' and the registry's answers are free functions
// beside the facet, so tests run them on fixtures of the real output.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/files_commands.h"
#include "platform/options.h"
#include "platform/types.h"

namespace httpclient {
class Transport;
}

namespace platform {

// The primary client's container listing: every container, running or not,
// full identifiers, one JSON object per line.
extern const std::vector<std::string> kContainerListArgs;
// The second client's listing: one JSON array of objects.
extern const std::vector<std::string> kSecondContainerListArgs;
// The image listing: per image one line of repository, tag, full
// identifier, creation time and size, separated by kImageFieldSeparator.
extern const std::vector<std::string> kImageListArgs;
inline constexpr char kImageFieldSeparator = '\t';
// The second runtime's name in ContainerInfo::runtime.
inline constexpr std::string_view kSecondRuntimeName = "podman";

// The containers of the primary client's listing, one JSON object of string
// members per line (lines that do not decode are skipped).
std::vector<models::ContainerInfo> ParseContainerLines(std::string_view output, std::string_view runtime);
// The containers of the second client's listing (a JSON array of objects).
base::Result<std::vector<models::ContainerInfo>> ParseSecondContainerList(std::string_view output);
// One port entry ("0.0.0.0:8080->80/tcp", "80/tcp"); an entry that does not
// parse gives an empty record.
models::ContainerPort ParsePortEntry(std::string_view entry);

// The images of the listing (kImageListArgs), without the update fields;
// lines with fewer than five fields and images whose repository or tag is
// "<none>" are left out.
std::vector<models::DockerImage> ParseImageLines(std::string_view output);
// "13.3kB" -> 13619: a decimal number and a unit of powers of 1024 (B, KB,
// MB, GB, TB, any case; another unit counts 1). 0 when it does not read.
std::int64_t ParseImageSize(std::string_view text);

// The digest of a "repository@digest" reference, or empty.
std::string ParseRepoDigest(std::string_view text);
// The digest of a manifest document (a "config" object's "digest"), or empty.
std::string ParseManifestDigest(std::string_view json);
// The tag names of the registry's tag listing ({"results": [{"name": ...}]}),
// in the order given.
base::Result<std::vector<std::string>> ParseRegistryTags(std::string_view json);
// The registry's name of `repository` ("library/nginx" for "nginx" and
// "docker.io/nginx"), or nullopt for a repository of another registry or a
// name that is no plain repository name.
std::optional<std::string> RegistryRepository(std::string_view repository, const PlatformOptions& opts);

// -1, 0 or 1 as tag `a` is older than, equal to or newer than `b`: a leading
// "v" and everything from the first hyphen dropped, dotted parts compared as
// numbers (a missing part or one that does not read counts 0).
int CompareVersions(std::string_view a, std::string_view b);
// The tags that are dotted decimal versions (optionally with a leading "v"),
// newest first; "latest" is dropped.
std::vector<std::string> SortVersionTags(const std::vector<std::string>& tags);

// What the update check found for one image.
struct ImageUpdate {
  std::string latest_tag;
  std::int64_t update_count = 0;
  std::vector<std::string> available_tags;
  std::string current_digest;
  std::string latest_digest;
};

class Containers {
 public:
  Containers(const PlatformOptions& opts, FilesAndCommands& commands) : opts_(opts), commands_(commands) {}
  Containers(const Containers&) = delete;
  Containers& operator=(const Containers&) = delete;

  // Never fails: a missing client or a failed listing gives no containers.
  base::Result<std::vector<models::ContainerInfo>> GetContainers(const base::Context& ctx);
  // Never fails: without the primary client, or when its listing fails, the
  // list is empty (and not cached).
  base::Result<std::vector<models::DockerImage>> GetDockerImages(const base::Context& ctx);

  // Whether a newer image than repository:tag (listed as `image_id`) is
  // available, and what it is.
  std::optional<ImageUpdate> CheckImageUpdate(const base::Context& ctx, httpclient::Transport& http,
                                              const std::string& repository, const std::string& tag,
                                              const std::string& image_id);
  // The tags of `repository` in the public registry; none on any failure.
  std::vector<std::string> RegistryTags(const base::Context& ctx, httpclient::Transport& http,
                                        const std::string& repository);

 private:
  base::Result<std::vector<models::ContainerInfo>> ListPrimaryContainers(const base::Context& ctx);
  base::Result<std::vector<models::ContainerInfo>> ListSecondContainers(const base::Context& ctx);

  const PlatformOptions& opts_;
  [[maybe_unused]] FilesAndCommands& commands_;
};

}  // namespace platform
