#pragma once
// The one-pass verification pipeline of release downloads, and the file
// helpers of the release manager (digests, zstd compression).
//
// An ArtifactSink takes the bytes of an artifact exactly as served, feeds
// them into a SHA-256 and a BLAKE2b-512 hasher, decodes them as zstd when the
// artifact is compressed and writes the result to a file, in one pass and in
// bounded memory. The served bytes and the decoded bytes each have a limit,
// and the zstd window is capped, so a small stream cannot fill the disk or
// the memory.


#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace procrun {

enum class DigestAlgo { kNone, kSHA256, kBLAKE2b };

// "sha256" / "blake2b" ("" for kNone).
std::string_view DigestAlgoName(DigestAlgo algo);

// An incremental digest (OpenSSL EVP). kNone hashes nothing and gives "".
class Hasher {
 public:
  explicit Hasher(DigestAlgo algo);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void Update(std::string_view data);
  // Lower-case hex of the digest; the hasher is spent afterwards.
  std::string FinishHex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Why a sink refused its input; the release manager decides retries on it.
struct StreamError {
  enum class Kind {
    kTooLarge,        // more served bytes than allowed
    kOutputTooLarge,  // more decoded bytes than allowed
    kCorrupt,         // not a valid zstd stream (or its window is too large)
    kTruncated,       // the stream ended inside a zstd frame
    kIO,              // writing the file failed
  };
  Kind kind = Kind::kIO;
};

// The zstd window the decoder accepts by default: 2^23 = 8 MiB (what every
// compression level up to 19 uses without long-distance matching).
inline constexpr int kDefaultZstdWindowLogMax = 23;

struct SinkOptions {
  bool compressed = false;
  // Most served bytes accepted (one more fails the write).
  std::uint64_t max_stream_bytes = std::uint64_t{100} << 20;
  // Most bytes written to the file (decoded bytes for a compressed artifact).
  std::uint64_t max_output_bytes = std::uint64_t{100} << 20;
  int window_log_max = kDefaultZstdWindowLogMax;
  // Digest of the bytes written to the file, computed in the same pass.
  DigestAlgo output_digest = DigestAlgo::kNone;
  // Compute the two digests of the served bytes (off for local files).
  bool hash_stream = true;
  unsigned mode = 0644;
};

struct SinkResult {
  std::string stream_sha256;   // of the served bytes, lower-case hex
  std::string stream_blake2b;  // of the served bytes, lower-case hex
  std::string output_digest;   // of the file's bytes (SinkOptions::output_digest), or ""
  std::uint64_t stream_bytes = 0;
  std::uint64_t output_bytes = 0;
};

class ArtifactSink {
 public:
  // Creates (or empties) the file at `path`, close-on-exec.
  static base::Result<std::unique_ptr<ArtifactSink>> Create(const std::string& path, SinkOptions options);
  // Closes the file and removes it unless Finish succeeded.
  ~ArtifactSink();
  ArtifactSink(const ArtifactSink&) = delete;
  ArtifactSink& operator=(const ArtifactSink&) = delete;

  // Takes the next served bytes. Errors carry a StreamError detail; after an
  // error the sink accepts nothing more.
  base::Status Write(std::string_view chunk);
  // Checks that a compressed stream ended on a frame boundary, flushes the
  // file to disk and closes it. The file stays only when this succeeds.
  base::Result<SinkResult> Finish();
  // Closes and removes the file now.
  void Abandon();

  std::uint64_t stream_bytes() const;

 private:
  struct Impl;
  explicit ArtifactSink(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Lower-case hex digest of a file's bytes.
base::Result<std::string> HashFile(const std::string& path, DigestAlgo algo);

// zstd-compresses `source` into `destination` (created or emptied), at the
// library's default level; the destination is flushed to disk.
base::Status CompressFile(const std::string& source, const std::string& destination);

// zstd-decompresses `source` into `destination` (created or emptied, mode
// `mode`), writing at most `max_output_bytes`; flushed to disk.
base::Status DecompressFile(const std::string& source, const std::string& destination,
                            std::uint64_t max_output_bytes = std::uint64_t{100} << 20,
                            int window_log_max = kDefaultZstdWindowLogMax, unsigned mode = 0644);

}  // namespace procrun
