/*
 * Converts between instants, calendar dates and RFC 3339 text. An instant is whole seconds since
 * 1970 plus nanoseconds that count forward from 0 to 999999999, so half a second before the epoch
 * is -1 s and 500000000 ns. The constructors from numbers and Add restore that form, and the
 * comparisons depend on it. The zone offset changes only what is printed: Format adds it to the
 * seconds, and the parser subtracts it again.
 */
#include "base/time.h"

#include <charconv>
#include <cstdio>
#include <limits>

namespace base {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end; January and February belong
  // to the year before. For 2000-03-01 era is 5 and yoe and doy are 0, so the result is 5 * 146097
  // - 719468 = 11017.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // With March as month 0, (153 * month + 2) / 5 is the number of days before that month: 31 for
  // April, 61 for May.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil, with the same March-based year. Day 0 becomes 719468, which is era 4
// and day 135080 of it; that gives yoe 369, doy 306 and mp 10, so 1 January, and the last line
// moves the year from 1969 to 1970.
void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Rounds towards minus infinity for a positive or negative `a`: -1 over 1000000000 gives -1, where
// plain division gives 0.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// a + b, held at the int64 range instead of overflowing.
std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // A sum can overflow only when both operands have the same sign, so the sign of b tells which
  // end was passed.
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysIn(std::int64_t y, unsigned m) {
  static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

// Reads exactly n digits at pos; on failure, including a range past the end of s, `out` is left
// untouched.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

std::string Format(const Time& t, bool nanos) {
  std::int64_t local = SaturatingAdd(t.Unix(), t.Offset());
  // Split without multiplying back: the days of the smallest instants times
  // 86400 do not fit.
  std::int64_t days = local / 86400, secs = local % 86400;
  // One second before the epoch splits into day 0 and -1 s, which becomes day -1 and 86399 s, that
  // is 23:59:59 on 1969-12-31.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(y), m, d,
                        static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  std::string out(buf, n);
  if (nanos && t.Nanosecond() != 0) {
    char frac[16];
    // Padding to nine digits keeps the leading zeros: 5000000 ns prints as "005000000" and is then
    // cut to "005".
    std::snprintf(frac, sizeof frac, "%09d", t.Nanosecond());
    std::string f(frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  if (t.Offset() == 0) {
    out += 'Z';
  } else {
    int off = t.Offset();
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, off / 60 % 60);
    out += buf;
  }
  return out;
}

}  // namespace

Time Time::Now() { return FromSystem(std::chrono::system_clock::now()); }

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnixNano(ns);
}

// Instants beyond the int64 range of seconds are held at its ends.
Time Time::FromUnix(std::int64_t seconds, std::int32_t nanos) {
  Time t;
  // `nanos` may be negative or a second and more; whole seconds are carried over, so (5, -1)
  // becomes 4 s and 999999999 ns.
  t.sec_ = SaturatingAdd(seconds, FloorDiv(nanos, 1000000000));
  t.nsec_ = static_cast<std::int32_t>(nanos - FloorDiv(nanos, 1000000000) * 1000000000);
  return t;
}

Time Time::FromUnixNano(std::int64_t nanos) {
  // Split without multiplying back: the seconds of the smallest int64 times
  // 10^9 do not fit.
  Time t;
  std::int64_t rem = nanos % 1000000000;
  t.sec_ = nanos / 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    --t.sec_;
  }
  t.nsec_ = static_cast<std::int32_t>(rem);
  return t;
}

std::int64_t Time::UnixNano() const {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // The limits stop one second short of the range, so that neither the product nor the added
  // nanoseconds below can overflow.
  if (sec_ > kMax / 1000000000 - 1) return kMax;
  if (sec_ < kMin / 1000000000 + 1) return kMin;
  return sec_ * 1000000000 + nsec_;
}

std::chrono::system_clock::time_point Time::ToSystem() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(UnixNano())));
}

Time Time::In(std::int32_t offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Add(std::chrono::nanoseconds d) const {
  // Only the remainder of d is added here, so total stays between -10^9 and 2 * 10^9; the whole
  // seconds of d go through the saturating sum.
  std::int64_t total = static_cast<std::int64_t>(nsec_) + d.count() % 1000000000;
  Time t = *this;
  t.sec_ = SaturatingAdd(SaturatingAdd(sec_, d.count() / 1000000000), FloorDiv(total, 1000000000));
  t.nsec_ = static_cast<std::int32_t>(total - FloorDiv(total, 1000000000) * 1000000000);
  return t;
}

std::chrono::nanoseconds Time::Sub(const Time& other) const {
  // Two instants more than about 292 years apart do not fit: the result
  // saturates at the largest (or smallest) duration.
  using ns = std::chrono::nanoseconds;
  constexpr std::int64_t kNano = 1000000000;
  std::int64_t secs = 0;
  if (__builtin_sub_overflow(sec_, other.sec_, &secs)) return sec_ > other.sec_ ? ns::max() : ns::min();
  std::int64_t frac = static_cast<std::int64_t>(nsec_) - other.nsec_;  // within (-1 s, 1 s)
  // Give the fraction the sign of the seconds, so that an overflow of the
  // seconds alone means the whole difference does not fit.
  if (secs > 0 && frac < 0) {
    // For 5.1 s - 3.4 s, 2 s and -0.3 s become 1 s and 0.7 s.
    --secs;
    frac += kNano;
  } else if (secs < 0 && frac > 0) {
    ++secs;
    frac -= kNano;
  }
  std::int64_t total = 0;
  if (__builtin_mul_overflow(secs, kNano, &total) || __builtin_add_overflow(total, frac, &total)) {
    // The fraction alone fits, so after an overflow secs is not zero and its sign picks the end.
    return secs > 0 ? ns::max() : ns::min();
  }
  return ns(total);
}

std::string Time::FormatRFC3339Nano() const { return Format(*this, true); }
std::string Time::FormatRFC3339() const { return Format(*this, false); }

Result<Time> Time::ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Failf("cannot parse time: not RFC 3339 ({} bytes)", s.size()); };
  int y, mo, d, h, mi, se;
  // The length test comes before the first index, which keeps the fixed positions inside s; 20 is
  // the shortest form, 19 characters and a 'Z'.
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || s[10] != 'T' || !Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, mi) ||
      s[16] != ':' || !Digits(s, 17, 2, se)) {
    return bad();
  }
  // The month is checked before DaysIn uses it as a table index. A leap second (60) is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > static_cast<int>(DaysIn(y, mo)) || h > 23 || mi > 59 || se > 59) {
    return Failf("cannot parse time: field out of range");
  }
  size_t pos = 19;
  std::int32_t nsec = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    size_t start = pos;
    std::int64_t frac = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are consumed but not added, so the fraction is cut rather than
      // rounded and stays below 10^9.
      if (pos - start < 9) frac = frac * 10 + (s[pos] - '0');
      ++pos;
    }
    size_t n = pos - start;
    if (n == 0) return bad();
    // Scales a short fraction to nanoseconds: ".5" is 5 with one digit, and eight more steps make
    // it 500000000.
    for (size_t i = n; i < 9; ++i) frac *= 10;
    nsec = static_cast<std::int32_t>(frac);
  }
  std::int32_t offset = 0;
  if (pos >= s.size()) return bad();
  if (s[pos] == 'Z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  std::int64_t days = DaysFromCivil(y, mo, d);
  std::int64_t local = days * 86400 + h * 3600 + mi * 60 + se;
  // 12:00:00+02:00 is stored as 10:00:00 UTC; the offset is kept beside it so that formatting
  // gives back the local time.
  Time t = FromUnix(local - offset, nsec);
  t.offset_ = offset;
  return t;
}

}  // namespace base
