// The one-pass verification pipeline and the file helpers, checked against
// the command-line tools (sha256sum, b2sum, zstd) on the same bytes.
#include "procrun/artifact_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <fmt/format.h>

namespace procrun {
namespace {

namespace fs = std::filesystem;

// Returns only standard output and drops the exit status, so a tool that cannot run shows up as an
// empty or short result.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string ToolDigest(const std::string& tool, const std::string& path) {
  std::string out = Shell(tool + " '" + path + "'");
  // The tools print the digest, a space and then the file name. Without a space, find gives npos
  // and the whole output is returned.
  return out.substr(0, out.find(' '));
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The temporary stream is closed at the end of the statement, so a tool started next sees all the
// bytes.
void WriteAll(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// Bytes that compress somewhat, like an executable: random words with repeats.
std::string SampleData(std::size_t n, unsigned seed = 7) {
  // A fixed seed gives the same bytes in each run, and different seeds give the inputs of one test
  // different contents.
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(n);
  while (s.size() < n) {
    // About one round in three copies 32 earlier bytes. The size check keeps `s.size() - 32`
    // positive, and `from + 32` stays below the current size, so the copied range lies inside the
    // string.
    if (rng() % 3 == 0 && s.size() > 64) {
      std::size_t from = rng() % (s.size() - 32);
      s.append(s, from, 32);
    } else {
      for (int i = 0; i < 16; ++i) s.push_back(static_cast<char>(rng()));
    }
  }
  // Each round adds 16 or 32 bytes and may overshoot, so the end is trimmed to exactly `n`.
  s.resize(n);
  return s;
}

// Gives each test its own temporary directory, so fixed names such as "out" do not collide between
// tests.
class ArtifactStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, which therefore has to be a writable array.
    char tmpl[] = "/tmp/quorvel-stream-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // Compresses `data` with the zstd tool; `flags` are extra options.
  std::string ZstdTool(const std::string& data, const std::string& flags = "") {
    WriteAll(Path("in.raw"), data);
    // The -f option lets a second call in the same test replace in.zst.
    Shell("zstd -q -f " + flags + " -o '" + Path("in.zst") + "' '" + Path("in.raw") + "' 2>/dev/null");
    return ReadAll(Path("in.zst"));
  }
  // Feeds `served` into a sink in uneven chunks.
  base::Result<SinkResult> Feed(const std::string& path, const std::string& served, SinkOptions opt) {
    auto sink = ArtifactSink::Create(path, opt);
    if (!sink) return base::Fail(sink.error());
    // The steps run 1, 4, 13, 40 and so on up to 88573; the next would be 265720, above 100000, so
    // it falls back to 7. The first chunk thus holds one byte of the magic number, and the second
    // completes it and carries one byte more.
    std::size_t pos = 0, step = 1;
    while (pos < served.size()) {
      std::size_t n = std::min(served.size() - pos, step);
      QV_CHECK((*sink)->Write(std::string_view(served).substr(pos, n)));
      pos += n;
      step = step * 3 + 1;
      if (step > 100000) step = 7;
    }
    // The sink is destroyed on return, so after a failure its file is already gone when the caller
    // looks for it.
    return (*sink)->Finish();
  }
  std::string dir_;
};

TEST_F(ArtifactStreamTest, DigestsAndBytesMatchTheTools) {
  // 3 MiB is larger than the sink's and the readers' buffers, so their loops run many times.
  const std::string data = SampleData(3 << 20);
  const std::string zst = ZstdTool(data);
  ASSERT_FALSE(zst.empty());
  WriteAll(Path("data"), data);
  WriteAll(Path("data.zst"), zst);
  struct Case {
    const char* name;
    bool compressed;
    DigestAlgo output;
    std::string tool_for_output;
  };
  const Case cases[] = {
      {"plain", false, DigestAlgo::kNone, ""},
      {"compressed, blake2b of decoded bytes", true, DigestAlgo::kBLAKE2b, "b2sum"},
      {"compressed, sha256 of decoded bytes", true, DigestAlgo::kSHA256, "sha256sum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& served = c.compressed ? zst : data;
    const std::string served_path = Path(c.compressed ? "data.zst" : "data");
    SinkOptions opt;
    opt.compressed = c.compressed;
    opt.output_digest = c.output;
    auto r = Feed(Path("out"), served, opt);
    ASSERT_TRUE(r) << r.error().message();
    // The stream digests are compared with the file as served, compressed or not, while the output
    // digest below is compared with the plain data.
    EXPECT_EQ(r->stream_sha256, ToolDigest("sha256sum", served_path));
    EXPECT_EQ(r->stream_blake2b, ToolDigest("b2sum", served_path));
    EXPECT_EQ(r->stream_bytes, served.size());
    EXPECT_EQ(r->output_bytes, data.size());
    if (!c.tool_for_output.empty()) {
      EXPECT_EQ(r->output_digest, ToolDigest(c.tool_for_output, Path("data")));
    }
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(ReadAll(Path("out")) == data);
    EXPECT_EQ(*HashFile(Path("out"), DigestAlgo::kSHA256), ToolDigest("sha256sum", Path("data")));
    EXPECT_EQ(*HashFile(Path("out"), DigestAlgo::kBLAKE2b), ToolDigest("b2sum", Path("data")));
  }
}

TEST_F(ArtifactStreamTest, ConcatenatedFramesDecode) {
  const std::string a = SampleData(100000, 1), b = SampleData(50000, 2);
  // The second frame starts wherever the chunks of Feed happen to fall, so one Write may have to
  // finish a frame, check a new magic number and go on decoding.
  std::string served = ZstdTool(a) + ZstdTool(b);
  SinkOptions opt;
  opt.compressed = true;
  auto r = Feed(Path("out"), served, opt);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(ReadAll(Path("out")) == a + b);
}

TEST_F(ArtifactStreamTest, LimitsAndBrokenStreamsLeaveNoFile) {
  using K = StreamError::Kind;
  const std::string data = SampleData(1 << 20);
  const std::string zst = ZstdTool(data);
  const std::string zeros_zst = ZstdTool(std::string(8 << 20, '\0'));  // a few hundred bytes
  struct Case {
    const char* name;
    bool compressed;
    std::string served;
    std::uint64_t max_stream, max_output;
    int window_log_max;
    // Also decides which checks run below: the file's content when accepted, the error kind and
    // the missing file when refused.
    std::optional<K> want;  // nullopt: accepted
  };
  // Far above each input here, so a case that uses it tests only its other limit.
  const std::uint64_t big = 64 << 20;
  // The pairs around a limit show that it is inclusive: 1048576 bytes pass a limit of 1048576 and
  // fail one of 1048575. A window log of 10 allows only 1 KiB, too little for this 1 MiB input.
  // Cutting 9 bytes leaves the frame open, which only Finish can notice, and the empty stream
  // makes no Write call at all.
  const Case cases[] = {
      {"plain at the limit", false, data, data.size(), data.size(), 23, std::nullopt},
      {"plain one byte over", false, data, data.size() - 1, big, 23, K::kTooLarge},
      {"plain output over", false, data, big, data.size() - 1, 23, K::kOutputTooLarge},
      {"compressed served bytes over", true, zst, zst.size() - 1, big, 23, K::kTooLarge},
      {"decoded exactly at the limit", true, zst, big, data.size(), 23, std::nullopt},
      {"decoded one byte over", true, zst, big, data.size() - 1, 23, K::kOutputTooLarge},
      {"small stream, huge output", true, zeros_zst, big, 1 << 20, 23, K::kOutputTooLarge},
      {"window above the cap", true, zst, big, big, 10, K::kCorrupt},
      {"cut inside the frame", true, zst.substr(0, zst.size() - 9), big, big, 23, K::kTruncated},
      {"not zstd", true, data.substr(0, 4096), big, big, 23, K::kCorrupt},
      {"empty compressed stream", true, "", big, big, 23, K::kTruncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SinkOptions opt;
    opt.compressed = c.compressed;
    opt.max_stream_bytes = c.max_stream;
    opt.max_output_bytes = c.max_output;
    opt.window_log_max = c.window_log_max;
    const std::string out = Path("out");
    auto r = Feed(out, c.served, opt);
    if (!c.want) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(ReadAll(out) == data);
      continue;
    }
    ASSERT_FALSE(r);
    // An error without the typed detail would give null here, so this also checks that the sink's
    // errors carry a kind.
    const auto* se = r.error().As<StreamError>();
    ASSERT_NE(se, nullptr) << r.error().message();
    EXPECT_EQ(se->kind, *c.want) << r.error().message();
    EXPECT_FALSE(fs::exists(out));
  }
}

// The library also decodes the legacy formats (v0.5 to v0.7) and ignores
// the window limit for them; whether such a frame was accepted even
// depended on how the bytes arrived. Only current frames and skippable
// frames are taken, however the stream is cut.
TEST_F(ArtifactStreamTest, OnlyCurrentAndSkippableFramesAreDecoded) {
  // A complete v0.7 frame: header with a 128 MiB window, one raw block
  // "hello", end block.
  const std::string v07("\x27\xb5\x2f\xfd\x00\x88\x40\x00\x05hello\xc0\x00\x00", 17);
  const std::string data = SampleData(200000, 5);
  const std::string zst = ZstdTool(data);
  ASSERT_FALSE(zst.empty());
  // A skippable frame of 6 bytes (magic 0x184D2A53, size 6).
  const std::string skippable = std::string("\x53\x2a\x4d\x18\x06\x00\x00\x00", 8) + "ignore";
  // The magic number is stored lowest byte first, so changing byte 0 changes only the version part
  // of the number.
  auto with_magic = [&](char low) {
    std::string f = v07;
    f[0] = low;
    return f;
  };
  struct Case {
    const char* name;
    std::string served;
    bool accepted;
  };
  const Case cases[] = {
      {"legacy v0.7 frame", v07, false},
      {"legacy v0.6 magic", with_magic('\x26'), false},
      {"legacy v0.5 magic", with_magic('\x25'), false},
      {"legacy frame after a current one", zst + v07, false},
      {"unknown magic after a current one", zst + "\x01\x02\x03\x04", false},
      {"skippable frames around a current one", skippable + zst + skippable, true},
  };
  for (const auto& c : cases) {
    // Chunks of 1 and 3 split the magic number. A chunk of `zst.size() + 1` ends one byte into the
    // second magic number in the cases that start with `zst`, and the last size passes everything
    // in one call.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, zst.size() + 1, std::size_t{1} << 30}) {
      SCOPED_TRACE(fmt::format("{}, chunks of {}", c.name, chunk));
      SinkOptions opt;
      opt.compressed = true;
      auto sink = ArtifactSink::Create(Path("out"), opt);
      ASSERT_TRUE(sink) << sink.error().message();
      base::Status st = base::Ok();
      // Stops at the first refused chunk; substr shortens the last one to what is left.
      for (std::size_t pos = 0; pos < c.served.size() && st; pos += chunk) {
        st = (*sink)->Write(std::string_view(c.served).substr(pos, chunk));
      }
      // Puts an error from Write and one from Finish into the same variable, as either may be the
      // one that refuses the stream.
      base::Result<SinkResult> r = st ? (*sink)->Finish() : base::Result<SinkResult>(base::Fail(st.error()));
      sink->reset();  // a refused stream's file goes with its sink
      if (c.accepted) {
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_TRUE(ReadAll(Path("out")) == data);
        continue;
      }
      ASSERT_FALSE(r);
      const auto* se = r.error().As<StreamError>();
      ASSERT_NE(se, nullptr) << r.error().message();
      // The kind must not depend on the chunk size: a refused magic number is kCorrupt, never
      // kTruncated.
      EXPECT_EQ(se->kind, StreamError::Kind::kCorrupt) << r.error().message();
      EXPECT_FALSE(fs::exists(Path("out")));
    }
  }
  // A local compressed file goes through the same check.
  WriteAll(Path("legacy.zst"), v07);
  EXPECT_FALSE(DecompressFile(Path("legacy.zst"), Path("restored")));
  // DecompressFile had already created its destination when the magic number was refused, so this
  // checks the removal.
  EXPECT_FALSE(fs::exists(Path("restored")));
}

TEST_F(ArtifactStreamTest, CompressAndDecompressInteroperateWithTheTool) {
  const std::string data = SampleData(2 << 20, 3);
  WriteAll(Path("exe"), data);
  ASSERT_TRUE(CompressFile(Path("exe"), Path("exe.zst")));
  // Holds because SampleData repeats earlier bytes; purely random data would not shrink.
  EXPECT_LT(fs::file_size(Path("exe.zst")), data.size());
  Shell("zstd -q -d -f -o '" + Path("tool.out") + "' '" + Path("exe.zst") + "'");
  EXPECT_TRUE(ReadAll(Path("tool.out")) == data);

  // Level 19 is tried because higher levels use larger windows, and the result must still fit the
  // default cap.
  WriteAll(Path("tool.zst"), ZstdTool(data, "-19"));
  // The limit is exactly the decoded size, which must pass; the call below with one byte less must
  // fail.
  ASSERT_TRUE(DecompressFile(Path("tool.zst"), Path("restored"), data.size(), kDefaultZstdWindowLogMax, 0755));
  EXPECT_TRUE(ReadAll(Path("restored")) == data);
  // Only the owner's bit is checked, since the umask may clear those of group and others.
  EXPECT_EQ(fs::status(Path("restored")).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

  auto over = DecompressFile(Path("tool.zst"), Path("small"), data.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_FALSE(fs::exists(Path("small")));
  // A missing source has to come back as an error from both helpers.
  EXPECT_FALSE(CompressFile(Path("missing"), Path("x.zst")));
  EXPECT_FALSE(HashFile(Path("missing"), DigestAlgo::kSHA256));
}

}  // namespace
}  // namespace procrun
