/*
 * Holds the part of the codec that needs no templates: bounded integer conversion, key matching,
 * integer map keys and error texts. The templates in codec_json.h call the number and key helpers
 * while they walk a document, and report a bad member through DecodeState::Fail. The path that
 * Fail builds then goes into DecodeFailure, which wraps it in a typed error. The converters write
 * their output only on success.
 */
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "models/codec_json.h"

namespace models::codec::detail {
namespace {

// Map keys come from the document: shown in a path, they are cut and stripped
// of anything that could break the log line that carries the error.
constexpr std::size_t kMaxPathKeyBytes = 64;

// A key of 70 bytes shows as its first 64 followed by three dots. Quotes are replaced as well
// because DecodeFailure puts the path between double quotes.
void AppendOutsideKey(std::string& out, std::string_view key) {
  const bool cut = key.size() > kMaxPathKeyBytes;
  for (char c : key.substr(0, kMaxPathKeyBytes)) {
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u == 0x7f || c == '"' || c == '\\' ? '?' : c);
  }
  if (cut) out += "...";
}

bool IsIntegral(double d) { return std::isfinite(d) && std::trunc(d) == d; }

}  // namespace

bool DecodeState::Fail(std::string_view problem) {
  // Only the first problem is kept; a later call can neither replace it nor append a second path.
  if (failed_) return false;
  failed_ = true;
  problem_ = std::string(problem);
  // The path is built now because the callers pop their segments as they unwind. The segments
  // subprocesses, 2 and name become subprocesses[2].name; an index gets no dot before it.
  for (const auto& s : path_) {
    if (s.is_index) {
      failed_path_ += fmt::format("[{}]", s.index);
      continue;
    }
    if (!failed_path_.empty()) failed_path_.push_back('.');
    if (s.outside) {
      AppendOutsideKey(failed_path_, s.key);
    } else {
      failed_path_.append(s.key);
    }
  }
  return false;
}

// Callers pass the limits of a signed type, so max is not negative and min is -(max + 1); the
// casts and the negated bound below rely on that. With int8 limits, 127.0 is stored, 128 is out of
// range and 1.5 is a fraction.
IntCheck ToSigned(const J& v, std::int64_t min, std::int64_t max, std::int64_t& out) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(max)) return IntCheck::kOutOfRange;
    out = static_cast<std::int64_t>(u);
    return IntCheck::kOk;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < min || n > max) return IntCheck::kOutOfRange;
    out = n;
    return IntCheck::kOk;
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return IntCheck::kOutOfRange;
    if (!IsIntegral(d)) return IntCheck::kFraction;
    // Compare in double before converting: converting a value outside the
    // target range is undefined. 2^63 is exact in double; `max` may not be.
    if (d < static_cast<double>(min) || d >= -static_cast<double>(min) ||
        d > static_cast<double>(max)) {
      return IntCheck::kOutOfRange;
    }
    const auto n = static_cast<std::int64_t>(d);
    if (n < min || n > max) return IntCheck::kOutOfRange;
    out = n;
    return IntCheck::kOk;
  }
  return IntCheck::kNotInteger;
}

IntCheck ToUnsigned(const J& v, std::uint64_t max, std::uint64_t& out) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > max) return IntCheck::kOutOfRange;
    out = u;
    return IntCheck::kOk;
  }
  if (v.is_number_integer()) return IntCheck::kOutOfRange;  // the parser keeps only negatives signed
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return IntCheck::kOutOfRange;
    if (!IsIntegral(d)) return IntCheck::kFraction;
    if (d < 0 || d >= 18446744073709551616.0) return IntCheck::kOutOfRange;  // 2^64
    const auto u = static_cast<std::uint64_t>(d);
    if (u > max) return IntCheck::kOutOfRange;
    out = u;
    return IntCheck::kOk;
  }
  return IntCheck::kNotInteger;
}

bool IntegerKey(std::string_view text, std::int64_t& out) {
  // Twenty characters fit the longest valid key, -9223372036854775808: a sign and 19 digits.
  if (text.empty() || text.size() > 20) return false;
  std::size_t i = 0;
  const bool negative = text[0] == '-';
  if (negative) ++i;
  if (i == text.size()) return false;
  std::uint64_t n = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    // Tests before multiplying, so n * 10 + digit cannot wrap around.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    n = n * 10 + digit;
  }
  // The negative side reaches one further: 2^63 is accepted after a minus sign, 2^63 - 1 without
  // one.
  const std::uint64_t limit = negative ? (std::uint64_t{1} << 63) : (std::uint64_t{1} << 63) - 1;
  if (n > limit) return false;
  // Negates in unsigned arithmetic, where 0 - n is defined even for 2^63, which int64 cannot hold
  // as a positive value.
  out = negative ? static_cast<std::int64_t>(0 - n) : static_cast<std::int64_t>(n);
  return true;
}

bool KeyMatches(std::string_view key, std::string_view field_key, bool ignore_case) {
  if (key.size() != field_key.size()) return false;
  if (!ignore_case) return key == field_key;
  for (std::size_t i = 0; i < key.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(key[i]) != lower(field_key[i])) return false;
  }
  return true;
}

base::Error DecodeFailure(std::string_view record_name, std::string path, std::string_view problem) {
  // Formats the text first, since the return line moves path away.
  std::string text = path.empty() ? fmt::format("decode {}: {}", record_name, problem)
                                  : fmt::format("decode {}: member \"{}\" {}", record_name, path, problem);
  return base::Error::Typed(DecodeError{std::move(path)}, std::move(text));
}

base::Error ParseFailure(std::string_view record_name, const base::Error& cause) {
  return base::Error::Typed(DecodeError{}, fmt::format("decode {}: {}", record_name, cause.message()), cause);
}

std::string IntegerTypeName(bool is_signed, std::size_t bytes) {
  return fmt::format("{}int{}", is_signed ? "" : "u", bytes * 8);
}

}  // namespace models::codec::detail
