#pragma once
// JSON helpers for the wire conventions: snake_case keys, optional fields
// omitted when empty, `[]` where a list is always present, and dumping that
// never throws on invalid UTF-8.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace base {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact (indent < 0) or indented text; invalid UTF-8 is replaced by U+FFFD.
std::string DumpJson(const Json& j, int indent = -1);
std::string DumpJson(const OrderedJson& j, int indent = -1);
// Parses `text`; the error names the position, never quotes the input.
Result<Json> ParseJson(std::string_view text);
Result<OrderedJson> ParseOrderedJson(std::string_view text);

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

// Tolerant getters: the value of j[key] when present and of the right type, else `fallback`.
std::string GetString(const Json& j, std::string_view key, std::string fallback = {});
std::int64_t GetInt(const Json& j, std::string_view key, std::int64_t fallback = 0);
double GetDouble(const Json& j, std::string_view key, double fallback = 0);
bool GetBool(const Json& j, std::string_view key, bool fallback = false);

}  // namespace base
