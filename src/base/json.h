#pragma once
// JSON helpers: the one parser of outside JSON, dumping that never throws on
// invalid UTF-8, and the omit-when-empty rule of the wire records.
//
// This header brings in the whole JSON library; include it from .cpp files
// only. Record headers use models/codec.h and base/raw_json.h instead.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/raw_json.h"

namespace base {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Deepest nesting of arrays and objects that ParseJson accepts. The library's
// dump, copy, comparison and our own walks recurse once per level, so a
// document is refused at parse, before anything walks it.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Compact (indent < 0) or indented text; invalid UTF-8 is replaced by U+FFFD.
std::string DumpJson(const Json& j, int indent = -1);
std::string DumpJson(const OrderedJson& j, int indent = -1);
// Parses `text` iteratively; refuses trailing text and documents nested
// deeper than kMaxJsonDepth. The error names the byte position or the depth,
// never quotes the input.
Result<Json> ParseJson(std::string_view text);
// Like ParseJson, keeping the members of every object in document order.
Result<OrderedJson> ParseOrderedJson(std::string_view text);
// Whether ParseJson would take `text` (one value, nothing after it, at most
// kMaxJsonDepth deep), without building the value.
bool IsJsonValue(std::string_view text);

// The compact text of a value as a RawJson, and back (null when the text
// does not parse).
RawJson ToRawJson(const OrderedJson& j);
RawJson ToRawJson(const Json& j);
OrderedJson FromRawJson(const RawJson& raw);

namespace json_detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace json_detail

// True for the values that an omit-when-empty field leaves out: false, 0,
// "", an empty list or map, nullopt, null.
template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (json_detail::IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, RawJson>) {
    return v.IsNull();
  } else if constexpr (std::is_same_v<T, Json> || std::is_same_v<T, OrderedJson>) {
    return v.is_null() || (v.is_object() && v.empty()) || (v.is_array() && v.empty()) ||
           (v.is_string() && v.template get_ref<const std::string&>().empty());
  } else {
    return v.empty();
  }
}

// Sets j[key] = v unless v is empty (omit-when-empty).
template <class J, class T>
void SetOmitEmpty(J& j, const char* key, const T& v) {
  if (IsEmptyValue(v)) return;
  if constexpr (json_detail::IsOptional<T>::value) {
    j[key] = *v;
  } else {
    j[key] = v;
  }
}

// Sets j[key] to the list, `[]` when it is empty (never absent, never null).
template <class J, class T>
void SetList(J& j, const char* key, const std::vector<T>& v) {
  j[key] = J::array();
  for (const auto& e : v) j[key].push_back(e);
}

// Tolerant getters for untyped documents (test peers' answers, ad-hoc
// probes): the value of j[key] when present and of the right type, else
// `fallback`. Records are read with models::Decode, which reports wrong types.
std::string GetString(const Json& j, std::string_view key, std::string fallback = {});
std::int64_t GetInt(const Json& j, std::string_view key, std::int64_t fallback = 0);
double GetDouble(const Json& j, std::string_view key, double fallback = 0);
bool GetBool(const Json& j, std::string_view key, bool fallback = false);

}  // namespace base
