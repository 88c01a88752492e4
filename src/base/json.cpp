/*
 * Turns JSON text into trees or merely checks it, and reads single members with a fallback. In
 * both parsing modes the nlohmann parser reports events to a handler that counts open objects and
 * arrays and stops the parse by returning false. Failures come back as an Error or as false,
 * because exceptions from the parser are caught here. The member readers never fail: a non-object,
 * a missing key or a value of the wrong type gives the fallback.
 */
#include "base/json.h"

#include <cstdint>
#include <limits>

namespace base {
namespace {

// Builds the tree through the library's DOM builder while counting the
// nesting; a document deeper than kMaxJsonDepth stops the parse at the first
// level too many, so neither the parser nor anything after it walks deeper.
template <class J>
class DepthBoundedBuilder {
 public:
  explicit DepthBoundedBuilder(J& root) : dom_(root, /*allow_exceptions=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(typename J::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(typename J::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(typename J::number_float_t v, const typename J::string_t& s) { return dom_.number_float(v, s); }
  bool string(typename J::string_t& v) { return dom_.string(v); }
  bool binary(typename J::binary_t& v) { return dom_.binary(v); }
  bool key(typename J::string_t& v) { return dom_.key(v); }
  // Enter comes first, so the DOM builder is not told of a level that is refused.
  bool start_object(std::size_t n) { return Enter() && dom_.start_object(n); }
  bool start_array(std::size_t n) { return Enter() && dom_.start_array(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& /*last token: outside text*/, const Exception& ex) {
    // The library's syntax errors carry a byte position while its range errors do not, so the
    // choice is made at compile time by whether the member exists.
    if constexpr (requires { ex.byte; }) {
      error_byte_ = ex.byte != 0 ? ex.byte : position;
    } else {
      error_byte_ = position;  // a number beyond the range of double
    }
    failed_ = true;
    return false;
  }

  bool too_deep() const { return too_deep_; }
  bool failed() const { return failed_ || dom_.is_errored(); }
  std::size_t error_byte() const { return error_byte_; }

 private:
  bool Enter() {
    // Counts before comparing: a level exactly at kMaxJsonDepth is accepted and the next one
    // refused. The matching end event takes the count down, so siblings do not add up: "[[],[]]"
    // reaches depth 2.
    if (++depth_ > kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<J> dom_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
  bool failed_ = false;
  std::size_t error_byte_ = 0;
};

// Only checks: no tree is built, the nesting is bounded as above.
class DepthBoundedValidator {
 public:
  using J = Json;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(J::number_integer_t) { return true; }
  bool number_unsigned(J::number_unsigned_t) { return true; }
  bool number_float(J::number_float_t, const J::string_t&) { return true; }
  bool string(J::string_t&) { return true; }
  bool binary(J::binary_t&) { return true; }
  bool key(J::string_t&) { return true; }
  bool start_object(std::size_t) { return ++depth_ <= kMaxJsonDepth; }
  bool start_array(std::size_t) { return ++depth_ <= kMaxJsonDepth; }
  bool end_object() {
    --depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

 private:
  std::size_t depth_ = 0;
};

template <class J>
Result<J> Parse(std::string_view text) {
  J j;
  DepthBoundedBuilder<J> builder(j);
  bool ok = false;
  try {
    // Strict mode also demands the end of the input after the value, so "{} x" fails.
    ok = J::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, /*strict=*/true);
  } catch (const std::exception&) {
    // Only the library's size checks throw here; their texts quote nothing we
    // want to pass on.
    return Fail("invalid JSON");
  }
  // Tested before the general failure: a refused level makes sax_parse return false without a
  // parse_error call, so it would otherwise be reported as plain invalid JSON with no position.
  if (builder.too_deep()) return Failf("JSON nested deeper than {} levels", kMaxJsonDepth);
  if (!ok || builder.failed()) {
    if (builder.error_byte() != 0) return Failf("invalid JSON at byte {}", builder.error_byte());
    return Fail("invalid JSON");
  }
  return j;
}

}  // namespace

std::string DumpJson(const Json& j, int indent) {
  // Invalid UTF-8 in a string is written as the replacement character; the library's default
  // handler would throw instead. Valid non-ASCII text is left unescaped.
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::string DumpJson(const OrderedJson& j, int indent) {
  return j.dump(indent, ' ', false, OrderedJson::error_handler_t::replace);
}

Result<Json> ParseJson(std::string_view text) { return Parse<Json>(text); }

// Accepts any JSON value at the top level, so "3" passes as well as "{}". Text nested too deeply
// gives false, just like a syntax error.
bool IsJsonValue(std::string_view text) {
  DepthBoundedValidator v;
  try {
    return Json::sax_parse(text.begin(), text.end(), &v, nlohmann::detail::input_format_t::json, /*strict=*/true);
  } catch (const std::exception&) {
    return false;
  }
}
Result<OrderedJson> ParseOrderedJson(std::string_view text) { return Parse<OrderedJson>(text); }

RawJson ToRawJson(const OrderedJson& j) { return RawJson(DumpJson(j)); }
RawJson ToRawJson(const Json& j) { return RawJson(DumpJson(j)); }

OrderedJson FromRawJson(const RawJson& raw) {
  if (raw.IsNull()) return nullptr;
  auto j = ParseOrderedJson(raw.text());
  // Text that does not parse gives JSON null, the same result as a null input.
  return j ? std::move(*j) : OrderedJson();
}

std::string GetString(const Json& j, std::string_view key, std::string fallback) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

std::int64_t GetInt(const Json& j, std::string_view key, std::int64_t fallback) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return fallback;
  if (it->is_number_float()) {
    // Out-of-range values saturate (a plain conversion is undefined for them).
    const double d = it->get<double>();
    // This literal rounds to 2^63 as a double, the first value too large for int64. The lower
    // limit -2^63 is exact, so returning the minimum for it loses nothing.
    if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    // Drops the fraction towards zero: 2.9 gives 2 and -2.9 gives -2.
    return static_cast<std::int64_t>(d);
  }
  // Must come before the signed read below, where 9223372036854775808 would turn negative; here it
  // gives the int64 maximum.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return it->get<std::int64_t>();
}

double GetDouble(const Json& j, std::string_view key, double fallback) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return fallback;
  // Integers are accepted too; beyond 2^53 they may be rounded to the nearest double.
  return it->get<double>();
}

bool GetBool(const Json& j, std::string_view key, bool fallback) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  // No conversion takes place: 1 or "true" under the key gives the fallback.
  if (it == j.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

}  // namespace base
