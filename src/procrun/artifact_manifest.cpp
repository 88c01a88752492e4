// Decoding of the release manifest and the build-ID rule.
#include <cctype>

#include "base/strings.h"
#include "models/codec_json.h"
#include "procrun/artifact.h"
#include "procrun/artifact_internal.h"

namespace procrun {

// The manifest's keys, in document order.
constexpr auto CodecFields(models::codec::Tag<ArtifactEntry>) {
  using models::codec::Field;
  using models::codec::kOmitEmpty;
  using E = ArtifactEntry;
  // The fields marked kOmitEmpty are the ones Download can do without: an empty digest counts as
  // not given, and a size of 0 as not declared, which skips the checks on it.
  return models::codec::Record("ArtifactEntry", "artifact entry",
                               Field{"name", &E::name},
                               Field{"url", &E::url},
                               Field{"checksum", &E::checksum, kOmitEmpty},
                               Field{"checksum_decompressed", &E::checksum_decompressed, kOmitEmpty},
                               Field{"b2sum", &E::b2sum, kOmitEmpty},
                               Field{"b2sum_decompressed", &E::b2sum_decompressed, kOmitEmpty},
                               Field{"size", &E::size, kOmitEmpty},
                               Field{"size_decompressed", &E::size_decompressed, kOmitEmpty});
}

constexpr auto CodecFields(models::codec::Tag<ComponentRelease>) {
  using models::codec::Field;
  using R = ComponentRelease;
  // `artifacts` is searched by name, so its order matters only between entries that could both
  // match. `deprecated` leads to a warning in EnsureLatest and does not stop the installation.
  return models::codec::Record("ComponentRelease", "release",
                               Field{"component", &R::component},
                               Field{"version", &R::version},
                               Field{"build_id", &R::build_id},
                               Field{"build_time", &R::build_time},
                               Field{"artifacts", &R::artifacts},
                               Field{"deprecated", &R::deprecated});
}

constexpr auto CodecFields(models::codec::Tag<ComponentManifest>) {
  using models::codec::Field;
  using M = ComponentManifest;
  // `components` maps a component's name to its release; EnsureLatest looks up cfg_.component in
  // it.
  return models::codec::Record("ComponentManifest", "release manifest",
                               Field{"channel", &M::channel},
                               Field{"components", &M::components},
                               Field{"timestamp", &M::timestamp});
}

// The ID becomes part of a file name, so slashes, blanks and control characters are refused. The
// same rule is applied to IDs from the manifest, from file names and from the stored ID files, so
// loosening it affects all of them.
base::Status ValidateBuildID(std::string_view id) {
  if (id.empty()) return base::Fail("build ID is empty");
  if (id.size() > 64) return base::Failf("build ID is {} characters long (at most 64)", id.size());
  for (char c : id) {
    // isalnum depends on the locale and may accept bytes from 0x80 up; the second test keeps the
    // ID to ASCII. The casts avoid passing a negative value.
    bool ok = std::isalnum(static_cast<unsigned char>(c)) != 0 && static_cast<unsigned char>(c) < 0x80;
    if (!ok && c != '.' && c != '_' && c != '-') {
      return base::Failf("build ID contains the character {:?}", c);
    }
  }
  // Lowered so that "1.2.ZST" is refused just like "1.2.zst".
  const std::string lower = base::AsciiLower(id);
  for (auto ending : artifact_internal::kReservedEndings) {
    if (lower.ends_with(ending)) return base::Failf("build ID ends in {:?}, a name of the component directory", ending);
  }
  return base::Ok();
}

}  // namespace procrun

QUORVEL_CODEC_DEFINE(procrun::ArtifactEntry);
QUORVEL_CODEC_DEFINE(procrun::ComponentRelease);
QUORVEL_CODEC_DEFINE(procrun::ComponentManifest);
