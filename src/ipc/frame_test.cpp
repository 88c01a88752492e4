/*
 * Feeds FrameReader and WriteFrame scripted sources and sinks and checks the framing: four length
 * bytes, highest first, then the body. The reading tests build streams with Frame or FrameHeader
 * and let Pieces hand them out in chosen chunk sizes, so that frames are cut at awkward places.
 * The writing test records what reaches its sink. Failures are told apart by the kind of error,
 * not by its text.
 */
#include "ipc/frame.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/message.h"

namespace ipc {
namespace {

// A source that hands out `stream` in pieces of the given sizes (the last
// size repeats), then the end of the stream.
FrameReader::Source Pieces(std::string stream, std::vector<std::size_t> sizes) {
  // The position and the call count sit behind shared_ptr, so copies of the returned function
  // carry on from one another instead of starting again. `sizes` must not be empty, since its last
  // index is size() - 1.
  auto state = std::make_shared<std::pair<std::string, std::size_t>>(std::move(stream), 0);
  auto idx = std::make_shared<std::size_t>(0);
  return [state, idx, sizes](std::span<char> buf) -> base::Result<std::size_t> {
    auto& [s, pos] = *state;
    const std::size_t want = sizes[std::min(*idx, sizes.size() - 1)];
    ++*idx;
    // Once pos reaches the end of the stream n is 0, which the reader takes as the end. A piece of
    // 100000 is cut to the room in `buf`.
    const std::size_t n = std::min({want, buf.size(), s.size() - pos});
    std::copy_n(s.data() + pos, n, buf.data());
    pos += n;
    return n;
  };
}

std::string Frame(std::string_view body) { return FrameHeader(static_cast<std::uint32_t>(body.size())) + std::string(body); }

TEST(FrameReader, AssemblesFramesWhateverThePieces) {
  const std::string big(200000, 'b');
  const std::string stream = Frame("{\"a\":1}") + Frame(big) + Frame("x");
  for (std::vector<std::size_t> sizes : std::vector<std::vector<std::size_t>>{{1}, {2}, {3, 1}, {65536}, {7, 100000}}) {
    SCOPED_TRACE(sizes[0]);
    // A 16-byte buffer is far smaller than the 200000-byte body, which must then be gathered over
    // many reads.
    for (std::size_t buffer : {16u, 65536u}) {
      FrameReader r(Pieces(stream, sizes), buffer);
      auto a = r.ReadFrame();
      ASSERT_TRUE(a.has_value()) << a.error().message();
      EXPECT_EQ(*a, "{\"a\":1}");
      auto b = r.ReadFrame();
      ASSERT_TRUE(b.has_value()) << b.error().message();
      EXPECT_EQ(*b, big);
      auto c = r.ReadFrame();
      ASSERT_TRUE(c.has_value());
      EXPECT_EQ(*c, "x");
      auto end = r.ReadFrame();
      ASSERT_FALSE(end.has_value());
      EXPECT_TRUE(end.error().Is(ErrEndOfStream));
    }
  }
}

TEST(FrameReader, HeaderLimits) {
  struct Case {
    std::uint32_t length;
    bool accepted;
  } cases[] = {{0, false}, {1, true}, {kMaxFrameBytes, true}, {kMaxFrameBytes + 1, false}, {0xFFFFFFFFu, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::string stream = FrameHeader(c.length);
    // Refused lengths get no body, so the refusal has to come from the header alone.
    if (c.accepted) stream += std::string(c.length, 'z');
    FrameReader r(Pieces(stream, {65536}));
    auto f = r.ReadFrame();
    if (c.accepted) {
      ASSERT_TRUE(f.has_value()) << f.error().message();
      EXPECT_EQ(f->size(), c.length);
    } else {
      ASSERT_FALSE(f.has_value());
      ASSERT_NE(f.error().As<FrameSizeError>(), nullptr);
      EXPECT_EQ(f.error().As<FrameSizeError>()->length, c.length);
    }
  }
}

TEST(FrameReader, AStreamEndingInsideAFrameIsAnError) {
  const std::string whole = Frame("hello");
  // The frame is 4 header bytes and 5 of body: 2 ends inside the header, 4 right after it, 7 after
  // "hel".
  for (std::size_t cut : {2u, 4u, 7u}) {
    SCOPED_TRACE(cut);
    FrameReader r(Pieces(whole.substr(0, cut), {1}));
    auto f = r.ReadFrame();
    ASSERT_FALSE(f.has_value());
    EXPECT_TRUE(f.error().Is(ErrTruncatedFrame)) << f.error().message();
  }
}

TEST(FrameReader, PassesTheSourcesErrorOn) {
  base::Error broken("broken pipe");
  FrameReader r([&](std::span<char>) -> base::Result<std::size_t> { return base::Fail(broken); });
  auto f = r.ReadFrame();
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(f.error().Is(broken));
}

TEST(WriteFrame, HeaderThenBodyAsTwoWrites) {
  std::vector<std::string> writes;
  auto sink = [&](std::string_view b) {
    writes.emplace_back(b);
    return base::Status();
  };
  ASSERT_TRUE(WriteFrame(sink, "abc").has_value());
  ASSERT_EQ(writes.size(), 2u);
  // The explicit length 4 is needed because the text begins with NUL bytes.
  EXPECT_EQ(writes[0], std::string("\0\0\0\3", 4));
  EXPECT_EQ(writes[1], "abc");

  writes.clear();
  EXPECT_TRUE(WriteFrame(sink, std::string(kMaxFrameBytes, 'a')).has_value());
  writes.clear();
  auto over = WriteFrame(sink, std::string(kMaxFrameBytes + 1, 'a'));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().As<FrameSizeError>()->length, kMaxFrameBytes + 1);
  // The length is checked before the header goes out, so the sink sees nothing of a refused frame.
  EXPECT_TRUE(writes.empty());

  base::Error failed("write failed");
  auto st = WriteFrame([&](std::string_view) { return base::Status(base::Fail(failed)); }, "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(failed));
}

}  // namespace
}  // namespace ipc
