// The sanitised debug dump of malformed messages.
#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "logger/logger.h"
#include "websocket/dispatch_internal.h"

namespace websocket::internal {

bool IsSensitiveKey(std::string_view key) {
  static constexpr std::array<std::string_view, 12> kSensitive = {
      "jwt",       "key",          "token",        "apikey",        "secret",       "api_key",
      "password",  "jwt_token",    "access_token", "signed_grant",  "authorization", "refresh_token"};
  // Trimming and lowering come before the lookup, so " Token " matches "token", while "token_id"
  // does not.
  const std::string k = base::AsciiLower(base::TrimSpace(key));
  return std::find(kSensitive.begin(), kSensitive.end(), k) != kSensitive.end();
}

std::string_view Clip(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  std::size_t cut = n;
  // s[cut] is the first byte left out, and it exists because s is longer than n here. While it is
  // a UTF-8 continuation byte, the cut would split a character, so it moves back, at most three
  // times because no character has more such bytes. With n = 2 and "a" followed by the two-byte
  // "é", the cut goes from 2 to 1 and leaves "a".
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; ++back) --cut;
  return s.substr(0, cut);
}

std::string_view KindOf(const base::Json& v) {
  if (v.is_object()) return "an object";
  if (v.is_array()) return "a list";
  if (v.is_string()) return "a text";
  if (v.is_number()) return "a number";
  if (v.is_boolean()) return "a bool";
  return "null";
}

MalformedDump DumpOf(const base::Json& object) {
  MalformedDump out;
  // Both texts stay empty for anything but an object; an empty object gives the keys "[]".
  if (!object.is_object()) return out;
  std::vector<const std::string*> keys;
  keys.reserve(object.size());
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(&it.key());
  std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });

  base::OrderedJson copy = base::OrderedJson::object();
  out.keys = "[";
  std::size_t shown = 0;
  for (const std::string* key : keys) {
    if (shown == kDumpKeys) break;
    ++shown;
    const std::string k(Clip(*key));
    if (shown > 1) out.keys += ", ";
    out.keys += k;
    const base::Json& v = object.at(*key);
    // Tested before the value's kind and on the uncut key, so a sensitive object, list or number
    // is masked too.
    if (*key != "type" && IsSensitiveKey(*key)) {
      copy[k] = kDumpMask;
    } else if (v.is_string()) {
      const auto& text = v.get_ref<const std::string&>();
      copy[k] = text.size() <= kDumpText ? text : std::string(Clip(text)) + std::string(kDumpCut);
    } else if (v.is_object()) {
      copy[k] = "<object>";
    } else if (v.is_array()) {
      copy[k] = "<list>";
    } else if (v.is_boolean()) {
      copy[k] = v.get<bool>();
    } else if (v.is_number_unsigned()) {
      // is_number_integer is also true for unsigned values, so this test goes first; otherwise
      // 18446744073709551615 would be read as a signed number and show as -1.
      copy[k] = v.get<std::uint64_t>();
    } else if (v.is_number_integer()) {
      copy[k] = v.get<std::int64_t>();
    } else if (v.is_number()) {
      copy[k] = v.get<double>();
    } else {
      copy[k] = nullptr;
    }
  }
  // With 70 keys, 64 are listed and the text ends in "... 6 more".
  if (keys.size() > shown) out.keys += fmt::format(", ... {} more", keys.size() - shown);
  out.keys += "]";
  out.copy = base::DumpJson(copy);
  return out;
}

void DumpMalformedMessage(std::string_view reason, const base::Json& object, std::size_t raw_bytes) {
  if (!logger::Enabled(logger::Level::kDebug)) return;
  const MalformedDump d = DumpOf(object);
  logger::Debugf("malformed WebSocket message dropped ({}): keys {}, {} bytes, {}", reason, d.keys, raw_bytes, d.copy);
}

}  // namespace websocket::internal
