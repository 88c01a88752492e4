#pragma once
// Frames on the pipe: a 4-byte big-endian length N (1 to kMaxFrameBytes),
// then N bytes of body (one message as compact JSON). Frames follow each
// other with nothing between them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ipc {

// The stream ended cleanly between two frames.
extern const base::Error ErrEndOfStream;
// The stream ended inside a frame (after part of its header or body).
extern const base::Error ErrTruncatedFrame;

// The detail of a refused frame length (a header of 0 or above the limit,
// or a body too long to send).
struct FrameSizeError {
  std::uint64_t length = 0;
};

// Reads frames from one connection through a buffer, whatever the pieces in
// which the bytes arrive.
class FrameReader {
 public:
  // Reads at most `buf.size()` bytes; 0 means the end of the stream.
  using Source = std::function<base::Result<std::size_t>(std::span<char> buf)>;

  explicit FrameReader(Source source, std::size_t buffer_bytes = 65536);

  // The next frame's body. Errors: ErrEndOfStream before a header byte,
  // ErrTruncatedFrame inside a frame, a FrameSizeError for a header of 0 or
  // above kMaxFrameBytes, or the source's error unchanged.
  base::Result<std::string> ReadFrame();

 private:
  // Exactly `n` bytes into `out` (appended); false at the end of the stream.
  base::Result<bool> ReadExact(std::size_t n, std::string& out);

  Source source_;
  std::vector<char> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Writes `body` as one frame: the header, then the body, as two writes. A
// body longer than kMaxFrameBytes (or empty) is refused with a
// FrameSizeError and nothing is written. The first write error is
// returned unchanged.
using FrameSink = std::function<base::Status(std::string_view bytes)>;
base::Status WriteFrame(const FrameSink& write, std::string_view body);

// The 4-byte header of a body of `length` bytes.
std::string FrameHeader(std::uint32_t length);

}  // namespace ipc
