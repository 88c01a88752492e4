#pragma once
// Why an update list is incomplete, and the cap on the texts that describe it.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace providers {

// The longest text TruncateMessage returns.
inline constexpr std::size_t kMaxMessage = 1024;
// What a cut text ends with.
inline constexpr std::string_view kTruncatedMarker = "...";

// The detail of an update listing's error: why no listing method worked
// (scan) and why the download step failed (download). Either may be empty.
// Carried as the typed detail of a base::Error (err.As<UpdateCollectionError>()).
struct UpdateCollectionError {
  std::string scan_error{};
  std::string download_error{};
  // The error text.
  std::string Text() const;
};

// The error of `detail`, with its text.
base::Error MakeUpdateCollectionError(UpdateCollectionError detail);

// `text` when it holds at most kMaxMessage bytes; otherwise its longest
// prefix of valid UTF-8 that leaves room for kTruncatedMarker, then the marker.
std::string TruncateMessage(std::string_view text);

// The same cap at `max_bytes` (at least the marker's size) instead of kMaxMessage.
std::string TruncateMessageTo(std::string_view text, std::size_t max_bytes);

}  // namespace providers
