/*
 * Bytes given to Write are counted, hashed as served, split into frames and decoded when
 * compressed, and then pass through Output, which applies the output limit, hashes the result and
 * writes it. Finish is the commit point: until it sets `finished`, destroying the sink deletes the
 * file, so an early return in a caller also cleans up. The first failure sets `failed`, and from
 * then on Write and Finish refuse to run. DecompressFile drives this same sink with stream hashing
 * off, while CompressFile writes its destination directly and HashFile only reads.
 */
#include "procrun/artifact_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <openssl/evp.h>
#include <zstd.h>

#include "base/file.h"
#include "os/file.h"

namespace procrun {
namespace {

constexpr std::size_t kReadChunk = 256 << 10;

// Attaches the kind as a typed detail, so a caller can branch on it through As<StreamError>()
// instead of parsing the message.
base::Error StreamFail(StreamError::Kind kind, std::string message) {
  return base::Error::Typed(StreamError{kind}, std::move(message));
}

base::Result<os::File> CreateFile(const std::string& path, unsigned mode) { return os::File::Create(path, mode); }

base::Result<os::File> OpenRead(const std::string& path) { return os::File::OpenRead(path); }

// Reads up to `n` bytes; 0 at the end of the file.
base::Result<std::size_t> ReadSome(os::File& f, char* buf, std::size_t n, const std::string& path) {
  auto r = f.Read(buf, n);
  if (!r) return base::Fail(base::Error::Wrap(r.error(), path));
  return *r;
}

// For CompressFile. The sink writes through its own file handle instead, because its errors must
// carry the kIO kind.
base::Status WriteAll(os::File& f, std::string_view data, const std::string& path) {
  auto st = f.WriteAll(data);
  if (!st) return base::Fail(base::Error::Wrap(st.error(), path));
  return base::Ok();
}

// Sync needs the open descriptor, so it runs before Close. A failing Close counts as well, since
// some file systems report a late write error only there.
base::Status SyncClose(os::File& f, const std::string& path) {
  if (auto st = f.Sync(); !st) return base::Fail(base::Error::Wrap(st.error(), path));
  if (auto st = f.Close(); !st) return base::Fail(base::Error::Wrap(st.error(), path));
  return base::Ok();
}

std::string ZstdText(std::size_t code) { return ZSTD_getErrorName(code); }

}  // namespace

std::string_view DigestAlgoName(DigestAlgo algo) {
  switch (algo) {
    case DigestAlgo::kSHA256: return "sha256";
    case DigestAlgo::kBLAKE2b: return "blake2b";
    case DigestAlgo::kNone: break;
  }
  // Reached for kNone and for a value outside the enum.
  return "";
}

// A null `ctx` means there is nothing to hash into: the algorithm is kNone, the setup failed or
// the digest was already taken. Update and FinishHex both test for it.
struct Hasher::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Hasher::Hasher(DigestAlgo algo) : impl_(std::make_unique<Impl>()) {
  const EVP_MD* md = algo == DigestAlgo::kSHA256    ? EVP_sha256()
                     : algo == DigestAlgo::kBLAKE2b ? EVP_blake2b512()
                                                    : nullptr;
  if (md == nullptr) return;
  impl_->ctx = EVP_MD_CTX_new();
  // A context that cannot be initialised is freed and nulled at once, so the destructor does not
  // free it again and FinishHex gives "".
  if (impl_->ctx != nullptr && EVP_DigestInit_ex(impl_->ctx, md, nullptr) != 1) {
    EVP_MD_CTX_free(impl_->ctx);
    impl_->ctx = nullptr;
  }
}

Hasher::~Hasher() {
  if (impl_->ctx != nullptr) EVP_MD_CTX_free(impl_->ctx);
}

void Hasher::Update(std::string_view data) {
  if (impl_->ctx != nullptr && !data.empty()) EVP_DigestUpdate(impl_->ctx, data.data(), data.size());
}

std::string Hasher::FinishHex() {
  if (impl_->ctx == nullptr) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::string out;
  if (EVP_DigestFinal_ex(impl_->ctx, md, &len) == 1) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Two characters per byte: 32 bytes of SHA-256 become 64 characters, 64 bytes of BLAKE2b-512
    // become 128.
    out.reserve(2 * len);
    for (unsigned int i = 0; i < len; ++i) {
      // High half first: the byte 0xa7 gives 'a', then '7'.
      out.push_back(kHex[md[i] >> 4]);
      out.push_back(kHex[md[i] & 15]);
    }
  }
  // Freed even when the final step failed, so a second call returns "" and never touches a
  // finished context.
  EVP_MD_CTX_free(impl_->ctx);
  impl_->ctx = nullptr;
  return out;
}

struct ArtifactSink::Impl {
  std::string path;
  SinkOptions opt;
  os::File fd;
  Hasher sha{DigestAlgo::kSHA256};
  Hasher b2{DigestAlgo::kBLAKE2b};
  Hasher out_hash;
  ZSTD_DCtx* dctx = nullptr;
  // Gets its size in Create, and only for compressed artifacts; plain bytes go to Output without a
  // copy.
  std::vector<char> out_buf;
  // Between two frames (also before the first): the next bytes are a magic
  // number, which is collected here before the decoder sees any of it.
  bool at_boundary = true;
  // Kept across Write calls, because a chunk may end after one, two or three bytes of the number.
  unsigned char magic[4] = {};
  std::size_t magic_len = 0;
  // Tells an empty stream from one that ended well, since `at_boundary` is already true before the
  // first byte.
  bool any_input = false;
  bool failed = false;
  bool finished = false;
  std::uint64_t stream_bytes = 0, output_bytes = 0;

  explicit Impl(SinkOptions o) : opt(o), out_hash(o.output_digest) {}
  ~Impl() {
    if (dctx != nullptr) ZSTD_freeDCtx(dctx);
  }

  // The count is raised before the check, so a block that crosses the limit is refused whole. With
  // a limit of 10 and 8 bytes written, a block of 4 makes 12 and fails, and the file stays at 8
  // bytes.
  base::Status Output(const char* data, std::size_t n) {
    output_bytes += n;
    if (output_bytes > opt.max_output_bytes) {
      return base::Fail(StreamFail(
          StreamError::Kind::kOutputTooLarge,
          opt.compressed ? fmt::format("decoded artifact exceeds the limit of {} bytes", opt.max_output_bytes)
                         : fmt::format("artifact exceeds the limit of {} bytes", opt.max_output_bytes)));
    }
    out_hash.Update({data, n});
    auto st = fd.WriteAll({data, n});
    if (!st) return base::Fail(base::Error::Typed(StreamError{StreamError::Kind::kIO}, "write " + path, st.error()));
    return base::Ok();
  }

  // Replacing the handle lets go of the open file before the path is removed.
  void Remove() {
    fd = os::File();
    (void)os::RemoveFile(path);
  }

  // Feeds bytes of one frame to the decoder. Stops right after the frame
  // ends (then `at_boundary` is set); returns the bytes consumed.
  base::Result<std::size_t> Decode(const char* data, std::size_t n) {
    // `in` lives across the rounds and its `pos` moves forward, while each round starts with an
    // empty output buffer.
    ZSTD_inBuffer in{data, n, 0};
    for (;;) {
      ZSTD_outBuffer out{out_buf.data(), out_buf.size(), 0};
      std::size_t rc = ZSTD_decompressStream(dctx, &out, &in);
      if (ZSTD_isError(rc)) {
        return base::Fail(StreamFail(StreamError::Kind::kCorrupt, "zstd stream cannot be decoded: " + ZstdText(rc)));
      }
      // Handing over each buffer before decoding more means that a tiny stream with a huge output
      // is stopped within one buffer of the limit.
      if (out.pos > 0) QV_CHECK(Output(out_buf.data(), out.pos));
      // 0: the frame is decoded and flushed; the decoder reads nothing of
      // the next one in this call.
      if (rc == 0) {
        at_boundary = true;
        return in.pos;
      }
      // Done with this input once it is consumed and the decoder had room left.
      if (in.pos == in.size && out.pos < out.size) return in.pos;
    }
  }
};

// Only current zstd frames and skippable frames are decoded. The library
// also decodes the legacy formats, and for those it ignores the window
// limit (a few bytes can make it reserve 128 MiB), so their magic numbers
// are refused before the decoder sees them.
bool AcceptedFrameMagic(const unsigned char* m) {
  // The number is stored little-endian: the bytes 28 b5 2f fd give 0xFD2FB528, the current zstd
  // magic. The casts come before the shifts because a byte promoted to int could be shifted into
  // the sign bit. The mask drops the low four bits, so 0x184D2A50 to 0x184D2A5F all count as
  // skippable.
  const std::uint32_t magic = static_cast<std::uint32_t>(m[0]) | static_cast<std::uint32_t>(m[1]) << 8 |
                              static_cast<std::uint32_t>(m[2]) << 16 | static_cast<std::uint32_t>(m[3]) << 24;
  return magic == ZSTD_MAGICNUMBER || (magic & ZSTD_MAGIC_SKIPPABLE_MASK) == ZSTD_MAGIC_SKIPPABLE_START;
}

ArtifactSink::ArtifactSink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ArtifactSink::~ArtifactSink() {
  // Covers failed sinks as well as those whose owner returned before calling Finish.
  if (!impl_->finished) impl_->Remove();
}

base::Result<std::unique_ptr<ArtifactSink>> ArtifactSink::Create(const std::string& path, SinkOptions options) {
  auto impl = std::make_unique<Impl>(options);
  impl->path = path;
  // The decoder is set up before the file is created, so a decoder error leaves an existing file
  // at `path` untouched.
  if (options.compressed) {
    impl->dctx = ZSTD_createDCtx();
    if (impl->dctx == nullptr) return base::Fail("zstd decoder cannot be created");
    // The value is a power of two: 23 allows 8 MiB. A frame that asks for more fails in Decode and
    // is reported as kCorrupt.
    std::size_t rc = ZSTD_DCtx_setParameter(impl->dctx, ZSTD_d_windowLogMax, options.window_log_max);
    if (ZSTD_isError(rc)) return base::Fail("zstd decoder: window limit: " + ZstdText(rc));
    impl->out_buf.resize(ZSTD_DStreamOutSize());
  }
  impl->fd = QV_TRY(CreateFile(path, options.mode));
  return std::unique_ptr<ArtifactSink>(new ArtifactSink(std::move(impl)));
}

std::uint64_t ArtifactSink::stream_bytes() const { return impl_->stream_bytes; }

base::Status ArtifactSink::Write(std::string_view chunk) {
  Impl& s = *impl_;
  if (s.failed || s.finished) return base::Fail("artifact sink is closed");
  auto fail = [&](base::Error e) {
    s.failed = true;
    return base::Fail(std::move(e));
  };
  // Counted before hashing or decoding, so a chunk that crosses the limit is refused whole, though
  // stream_bytes() then includes it.
  s.stream_bytes += chunk.size();
  if (s.stream_bytes > s.opt.max_stream_bytes) {
    return fail(StreamFail(StreamError::Kind::kTooLarge,
                           fmt::format("artifact body exceeds the limit of {} bytes", s.opt.max_stream_bytes)));
  }
  // Returns before `any_input` is set, so empty chunks do not make an empty compressed stream look
  // like a started one.
  if (chunk.empty()) return base::Ok();
  s.any_input = true;
  // When this is off the two hashers still exist, so Finish reports the digests of zero bytes and
  // not empty strings.
  if (s.opt.hash_stream) {
    s.sha.Update(chunk);
    s.b2.Update(chunk);
  }
  if (!s.opt.compressed) {
    auto st = s.Output(chunk.data(), chunk.size());
    if (!st) return fail(st.error());
    return base::Ok();
  }
  std::string_view rest = chunk;
  while (!rest.empty()) {
    if (s.at_boundary) {
      // Takes no more than the number still lacks: with 3 bytes collected and 10 left in the chunk
      // it takes 1 and leaves 9.
      const std::size_t take = std::min(sizeof s.magic - s.magic_len, rest.size());
      std::memcpy(s.magic + s.magic_len, rest.data(), take);
      s.magic_len += take;
      rest.remove_prefix(take);
      if (s.magic_len < sizeof s.magic) break;  // the rest of the magic number comes with the next bytes
      if (!AcceptedFrameMagic(s.magic)) {
        // Printed from the highest byte down, as the number is written: the bytes 01 02 03 04
        // appear as 04030201.
        return fail(StreamFail(StreamError::Kind::kCorrupt,
                               fmt::format("not a zstd frame (magic number {:02x}{:02x}{:02x}{:02x})", s.magic[3],
                                           s.magic[2], s.magic[1], s.magic[0])));
      }
      // Both fields are reset before Decode, so that the end of this frame starts the next
      // collection from zero.
      s.at_boundary = false;
      s.magic_len = 0;
      // No frame ends inside its magic number: the decoder takes all four bytes.
      auto used = s.Decode(reinterpret_cast<const char*>(s.magic), sizeof s.magic);
      if (!used) return fail(used.error());
      continue;
    }
    auto used = s.Decode(rest.data(), rest.size());
    if (!used) return fail(used.error());
    // Decode may stop early at the end of a frame; what remains goes back through the magic check
    // above.
    rest.remove_prefix(*used);
  }
  return base::Ok();
}

base::Result<SinkResult> ArtifactSink::Finish() {
  Impl& s = *impl_;
  if (s.failed || s.finished) return base::Fail("artifact sink is closed");
  // Three ways to be incomplete: no byte came, a frame is still open, or one to three bytes of a
  // next magic number are left over. An empty plain artifact is accepted.
  if (s.opt.compressed && (!s.any_input || !s.at_boundary || s.magic_len != 0)) {
    s.failed = true;
    return base::Fail(StreamFail(StreamError::Kind::kTruncated, "zstd stream ends inside a frame"));
  }
  auto st = SyncClose(s.fd, s.path);
  if (!st) {
    s.failed = true;
    return base::Fail(base::Error::Typed(StreamError{StreamError::Kind::kIO}, "finish artifact file", st.error()));
  }
  // Set only after the sync and close succeeded; before that the destructor would still remove the
  // file.
  s.finished = true;
  SinkResult r;
  r.stream_sha256 = s.sha.FinishHex();
  r.stream_blake2b = s.b2.FinishHex();
  r.output_digest = s.out_hash.FinishHex();
  r.stream_bytes = s.stream_bytes;
  r.output_bytes = s.output_bytes;
  return r;
}

void ArtifactSink::Abandon() {
  // A file that Finish has completed is kept. Either way, later Write and Finish calls are
  // refused.
  if (!impl_->finished) impl_->Remove();
  impl_->failed = true;
}

base::Result<std::string> HashFile(const std::string& path, DigestAlgo algo) {
  auto fd = QV_TRY(OpenRead(path));
  Hasher h(algo);
  std::vector<char> buf(kReadChunk);
  for (;;) {
    std::size_t n = QV_TRY(ReadSome(fd, buf.data(), buf.size(), path));
    if (n == 0) break;
    h.Update({buf.data(), n});
  }
  return h.FinishHex();
}

base::Status CompressFile(const std::string& source, const std::string& destination) {
  // The source is opened first, so a missing one neither creates nor empties the destination.
  auto in_fd = QV_TRY(OpenRead(source));
  auto out_fd = QV_TRY(CreateFile(destination, 0644));
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  if (!cctx) return base::Fail("zstd encoder cannot be created");
  std::vector<char> in_buf(ZSTD_CStreamInSize()), out_buf(ZSTD_CStreamOutSize());
  for (;;) {
    std::size_t n = QV_TRY(ReadSome(in_fd, in_buf.data(), in_buf.size(), source));
    // A read of 0 bytes asks the encoder to end the frame. An empty source takes this path on its
    // first round and still gives a valid, empty frame.
    const ZSTD_EndDirective mode = n == 0 ? ZSTD_e_end : ZSTD_e_continue;
    ZSTD_inBuffer in{in_buf.data(), n, 0};
    bool done = false;
    while (!done) {
      ZSTD_outBuffer out{out_buf.data(), out_buf.size(), 0};
      std::size_t rc = ZSTD_compressStream2(cctx.get(), &out, &in, mode);
      if (ZSTD_isError(rc)) return base::Fail("zstd compression: " + ZstdText(rc));
      QV_CHECK(WriteAll(out_fd, {out_buf.data(), out.pos}, destination));
      // While data flows it is enough that the input was consumed, as the encoder may hold output
      // back. At the end `rc` is what is still to be flushed, so the loop runs until it is 0.
      done = mode == ZSTD_e_end ? rc == 0 : in.pos == in.size;
    }
    if (n == 0) break;
  }
  return SyncClose(out_fd, destination);
}

base::Status DecompressFile(const std::string& source, const std::string& destination,
                            std::uint64_t max_output_bytes, int window_log_max, unsigned mode) {
  auto in_fd = QV_TRY(OpenRead(source));
  SinkOptions opt;
  opt.compressed = true;
  // The size of a local source is not limited; the output limit and the window cap still apply.
  opt.max_stream_bytes = UINT64_MAX;
  opt.max_output_bytes = max_output_bytes;
  opt.window_log_max = window_log_max;
  opt.mode = mode;
  opt.hash_stream = false;
  auto sink = QV_TRY(ArtifactSink::Create(destination, opt));
  std::vector<char> buf(kReadChunk);
  for (;;) {
    std::size_t n = QV_TRY(ReadSome(in_fd, buf.data(), buf.size(), source));
    if (n == 0) break;
    QV_CHECK(sink->Write({buf.data(), n}));
  }
  // Reports a source that stops inside a frame. On this or any earlier error the sink's destructor
  // removes the partial destination.
  QV_CHECK(sink->Finish());
  return base::Ok();
}

}  // namespace procrun
