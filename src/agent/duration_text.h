#pragma once
// Durations as texts in hours, minutes and seconds with unit letters
// ("1h2m3.5s", "1m0s", "250ms", "0s"): the notation of a component's uptime
// in its status, which the registry reads back.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace agent {

// "72h3m0.5s"; below one second the largest unit that keeps a whole part
// ("1.5ms", "2µs", "3ns"); "0s" for zero; a leading "-" when negative.
std::string FormatDuration(std::chrono::nanoseconds d);

// Reads a sequence of decimal numbers, each with an optional fraction and a
// unit ("ns", "us", "µs", "ms", "s", "m", "h"), with an optional sign;
// "0" alone is zero. Fails for any other text and on overflow.
base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace agent
