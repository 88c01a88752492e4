// The release manifest served by the update server: the document decoded
// as a ComponentManifest, every build ID checked as the release manager
// checks it, and the decoded record encoded and decoded again unchanged.

#include <cstdint>

#include "fuzz_support.h"
#include "models/codec.h"
#include "procrun/artifact.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::AsText(data, size);
  auto m = models::Decode<procrun::ComponentManifest>(in);
  if (!m) return 0;
  for (const auto& [name, release] : m->components) {
    (void)procrun::ValidateBuildID(release.build_id);
    for (const auto& a : release.artifacts) (void)procrun::ValidateBuildID(a.name);
  }
  const std::string once = models::Encode(*m);
  auto again = models::Decode<procrun::ComponentManifest>(once);
  fuzz::Check(again.has_value(), "an encoded manifest decodes", once);
  fuzz::Check(models::Encode(*again) == once, "encode/decode round trip", once);
  return 0;
}
