#pragma once
// Wall-clock instants with a zone offset, formatted and parsed as RFC 3339
// with nanoseconds, as the wire records carry them.

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

class Time {
 public:
  // The zero time: 0001-01-01T00:00:00Z.
  Time() = default;
  static Time Zero() { return Time(); }
  static Time Now();
  static Time FromSystem(std::chrono::system_clock::time_point tp);
  static Time FromUnix(std::int64_t seconds, std::int32_t nanos = 0);
  static Time FromUnixNano(std::int64_t nanos);

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  std::int64_t Unix() const { return sec_; }
  // Nanoseconds since the epoch (saturated outside the int64 range).
  std::int64_t UnixNano() const;
  std::int32_t Nanosecond() const { return nsec_; }
  // Offset east of UTC in seconds.
  std::int32_t Offset() const { return offset_; }
  std::chrono::system_clock::time_point ToSystem() const;

  Time UTC() const { return In(0); }
  Time In(std::int32_t offset_seconds) const;
  // Seconds beyond the int64 range (FromUnix, Add) are held at its ends.
  Time Add(std::chrono::nanoseconds d) const;
  // this - other, saturated at the largest or smallest duration for
  // instants more than about 292 years apart.
  std::chrono::nanoseconds Sub(const Time& other) const;

  // "2006-01-02T15:04:05.999999999Z07:00" (trailing zeros of the fraction dropped).
  std::string FormatRFC3339Nano() const;
  // "2006-01-02T15:04:05Z07:00".
  std::string FormatRFC3339() const;
  // Accepts RFC 3339 with an optional fraction of up to 9 digits, 'Z' or a
  // numeric offset ('t'/'z' and a space separator are not accepted).
  static Result<Time> ParseRFC3339(std::string_view text);

  // Compares instants; the zone does not matter.
  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

 private:
  static constexpr std::int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  std::int64_t sec_ = kZeroUnix;
  std::int32_t nsec_ = 0;
  std::int32_t offset_ = 0;
};

}  // namespace base
