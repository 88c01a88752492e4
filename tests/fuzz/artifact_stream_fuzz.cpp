// The artifact stream: served bytes of a compressed artifact, before their
// digest is known good, through the zstd sink in chunks of the sizes the
// input chooses, with the limits on served and decoded bytes.
//
// Input: one byte that sets the chunk size, then the served bytes.

#include <cstdint>

#include "fuzz_support.h"
#include "procrun/artifact_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t chunk = 1 + data[0] * 37u;
  const std::string_view served = fuzz::AsText(data + 1, size - 1);
  procrun::SinkOptions o;
  o.compressed = true;
  o.max_stream_bytes = 1 << 20;
  o.max_output_bytes = 4 << 20;
  o.output_digest = procrun::DigestAlgo::kSHA256;
  o.hash_stream = (data[0] & 1) != 0;
  auto sink = procrun::ArtifactSink::Create(fuzz::ScratchDir() + "/artifact", o);
  if (!sink) return 0;
  bool ok = true;
  for (std::size_t at = 0; ok && at < served.size(); at += chunk) ok = static_cast<bool>((*sink)->Write(served.substr(at, chunk)));
  if (ok) {
    if (auto r = (*sink)->Finish()) {
      fuzz::Check(r->stream_bytes == served.size(), "every served byte counted");
      fuzz::Check(r->output_bytes <= o.max_output_bytes, "decoded bytes within the limit");
    }
  }
  return 0;
}
