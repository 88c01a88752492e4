#include "providers/update_error.h"

#include <fmt/format.h>

namespace providers {

namespace {

// Length of the valid UTF-8 sequence that starts `s`, 0 when it is invalid.
std::size_t SequenceLength(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

std::string UpdateCollectionError::Text() const {
  if (!scan_error.empty() && !download_error.empty()) {
    return fmt::format("update scan failed: {}; update download failed: {}", scan_error, download_error);
  }
  if (!scan_error.empty()) return fmt::format("update scan failed: {}", scan_error);
  if (!download_error.empty()) return fmt::format("update download failed: {}", download_error);
  return "update collection failed for no recorded reason";
}

base::Error MakeUpdateCollectionError(UpdateCollectionError detail) {
  std::string text = detail.Text();
  return base::Error::Typed(std::move(detail), std::move(text));
}

std::string TruncateMessage(std::string_view text) { return TruncateMessageTo(text, kMaxMessage); }

std::string TruncateMessageTo(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  const std::size_t limit = max_bytes > kTruncatedMarker.size() ? max_bytes - kTruncatedMarker.size() : 0;
  // The longest valid prefix up to the limit: walk whole sequences from the
  // start and stop before the first invalid one or the one that would cross it.
  std::size_t cut = 0;
  while (cut < limit) {
    std::size_t n = SequenceLength(text.substr(cut));
    if (n == 0 || cut + n > limit) break;
    cut += n;
  }
  std::string out(text.substr(0, cut));
  out += kTruncatedMarker;
  return out;
}

}  // namespace providers
