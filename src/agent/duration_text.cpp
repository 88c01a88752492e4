/*
 * Writes nanosecond counts as unit texts and reads such texts back. Both directions work on an
 * unsigned magnitude and apply the sign last, because the most negative value has no positive
 * counterpart in the signed type. Writing picks one unit below a second and splits larger values
 * into hours, minutes and seconds. Reading adds up number and unit pairs and checks for overflow
 * before each step that could exceed the range.
 */
#include "agent/duration_text.h"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace agent {

namespace {

// "<whole>.<fraction>" with the fraction's trailing zeros dropped.
std::string Decimal(std::uint64_t value, std::uint64_t unit, int digits) {
  // `unit` must be ten to the power of `digits`, since the remainder is padded to that width: 1005
  // with unit 1000 and 3 digits gives "1" and "005", so "1.005" and not "1.5".
  std::string out = std::to_string(value / unit);
  std::uint64_t frac = value % unit;
  if (frac == 0) return out;
  std::string f = fmt::format("{:0{}}", frac, digits);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return out + "." + f;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  if (n == 0) return "0s";
  const bool negative = n < 0;
  // The magnitude of the most negative value still fits the unsigned type.
  const std::uint64_t u = negative ? std::uint64_t(0) - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string out;
  constexpr std::uint64_t kSecond = 1000000000;
  if (u < 1000) {
    out = fmt::format("{}ns", u);
  } else if (u < 1000000) {
    out = Decimal(u, 1000, 3) + "µs";
  } else if (u < kSecond) {
    out = Decimal(u, 1000000, 6) + "ms";
  } else {
    const std::uint64_t hours = u / (3600 * kSecond);
    const std::uint64_t minutes = u / (60 * kSecond) % 60;
    const std::string seconds = Decimal(u % (60 * kSecond), kSecond, 9) + "s";
    if (hours > 0) {
      // Zero minutes are still written once there are hours, so 3600 s becomes "1h0m0s".
      out = fmt::format("{}h{}m{}", hours, minutes, seconds);
    } else if (minutes > 0) {
      out = fmt::format("{}m{}", minutes, seconds);
    } else {
      out = seconds;
    }
  }
  return negative ? "-" + out : out;
}

base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view original = text;
  auto invalid = [&] { return base::Failf("invalid duration {:?}", original.substr(0, 64)); };
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // The sign is already gone, so "-0" and "+0" pass here too.
  if (text == "0") return std::chrono::nanoseconds{0};
  if (text.empty()) return invalid();
  struct Unit {
    std::string_view name;
    std::uint64_t ns;
  };
  // Longer names first, so that "ms" is not read as "m".
  static constexpr Unit kUnits[] = {{"ns", 1},           {"us", 1000},          {"µs", 1000},
                                    {"μs", 1000},        {"ms", 1000000},       {"s", 1000000000},
                                    {"m", 60000000000},  {"h", 3600000000000}};
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // magnitude of the most negative value
  std::uint64_t total = 0;
  while (!text.empty()) {
    std::uint64_t whole = 0;
    std::size_t i = 0;
    bool overflow = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Up to this bound, ten times `whole` plus a digit stays within kLimit. Past it `whole` may
      // wrap, but the flag stays set and the text is refused below.
      if (whole > (kLimit - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<std::uint64_t>(text[i] - '0');
      ++i;
    }
    const bool had_whole = i > 0;
    std::string_view frac;
    if (i < text.size() && text[i] == '.') {
      std::size_t j = i + 1;
      while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
      frac = text.substr(i + 1, j - i - 1);
      i = j;
    }
    // One side of the point may be missing: "1.s" and ".5s" are read, ".s" is not.
    if (overflow || (!had_whole && frac.empty())) return invalid();
    text.remove_prefix(i);
    const Unit* unit = nullptr;
    for (const auto& u : kUnits) {
      if (text.starts_with(u.name)) {
        unit = &u;
        break;
      }
    }
    if (unit == nullptr) return invalid();
    text.remove_prefix(unit->name.size());
    // Dividing the limit avoids a product that could wrap before it is compared.
    if (whole > kLimit / unit->ns) return invalid();
    std::uint64_t value = whole * unit->ns;
    // The fraction, digit by digit, as far as it still adds nanoseconds.
    std::uint64_t scale = unit->ns;
    // Each digit is worth a tenth of the one before: for "1.5h" the scale drops to 360 s, and 5 of
    // those add 30 minutes. Digits below a nanosecond are cut off, not rounded.
    for (char c : frac) {
      scale /= 10;
      if (scale == 0) break;
      value += static_cast<std::uint64_t>(c - '0') * scale;
    }
    // `total` never exceeds kLimit, so this subtraction cannot wrap.
    if (value > kLimit - total) return invalid();
    total += value;
  }
  // A magnitude of 2^63 fits only as a negative value.
  if (!negative && total == kLimit) return invalid();
  const std::int64_t signed_total =
      negative ? static_cast<std::int64_t>(std::uint64_t(0) - total) : static_cast<std::int64_t>(total);
  return std::chrono::nanoseconds{signed_total};
}

}  // namespace agent
