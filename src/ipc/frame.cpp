#include "ipc/frame.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "ipc/message.h"

namespace ipc {

const base::Error ErrEndOfStream{"end of stream"};
const base::Error ErrTruncatedFrame{"stream ended inside a frame"};

namespace {

base::Error SizeError(std::uint64_t length, std::string_view what) {
  return base::Error::Typed(FrameSizeError{length},
                            fmt::format("{} of {} bytes: a frame holds 1 to {} bytes", what, length, kMaxFrameBytes));
}

}  // namespace

FrameReader::FrameReader(Source source, std::size_t buffer_bytes)
    : source_(std::move(source)), buf_(std::max<std::size_t>(buffer_bytes, 16)) {}

base::Result<bool> FrameReader::ReadExact(std::size_t n, std::string& out) {
  while (n > 0) {
    if (begin_ == end_) {
      // A large remainder bypasses the buffer.
      if (n >= buf_.size()) {
        const std::size_t old = out.size();
        out.resize(old + n);
        std::size_t got = 0;
        while (got < n) {
          auto r = source_(std::span<char>(out.data() + old + got, n - got));
          if (!r) {
            out.resize(old + got);
            return std::unexpected(r.error());
          }
          if (*r == 0) {
            out.resize(old + got);
            return false;
          }
          got += *r;
        }
        return true;
      }
      begin_ = 0;
      end_ = 0;
      auto r = QV_TRY(source_(std::span<char>(buf_.data(), buf_.size())));
      if (r == 0) return false;
      end_ = r;
    }
    const std::size_t take = std::min(n, end_ - begin_);
    out.append(buf_.data() + begin_, take);
    begin_ += take;
    n -= take;
  }
  return true;
}

base::Result<std::string> FrameReader::ReadFrame() {
  std::string header;
  header.reserve(4);
  if (!QV_TRY(ReadExact(4, header))) return base::Fail(header.empty() ? ErrEndOfStream : ErrTruncatedFrame);
  const auto* h = reinterpret_cast<const unsigned char*>(header.data());
  const std::uint32_t n = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) | h[3];
  if (n == 0 || n > kMaxFrameBytes) return base::Fail(SizeError(n, "frame header"));
  std::string body;
  body.reserve(n);
  if (!QV_TRY(ReadExact(n, body))) return base::Fail(ErrTruncatedFrame);
  return body;
}

std::string FrameHeader(std::uint32_t length) {
  std::string h(4, '\0');
  h[0] = static_cast<char>((length >> 24) & 0xFF);
  h[1] = static_cast<char>((length >> 16) & 0xFF);
  h[2] = static_cast<char>((length >> 8) & 0xFF);
  h[3] = static_cast<char>(length & 0xFF);
  return h;
}

base::Status WriteFrame(const FrameSink& write, std::string_view body) {
  if (body.empty() || body.size() > kMaxFrameBytes) return base::Fail(SizeError(body.size(), "frame body"));
  QV_CHECK(write(FrameHeader(static_cast<std::uint32_t>(body.size()))));
  return write(body);
}

}  // namespace ipc
