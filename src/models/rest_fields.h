#pragma once
// Internal helpers of the REST records: typed reads of JSON members with the
// wire conventions (missing or null = zero value, wrong type = decode error).
// Errors name the member and the expected type, never the value.

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "models/record_fields.h"

namespace models::fields {

struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline void RequireObject(const base::Json& j, std::string_view what) {
  if (!j.is_object()) throw DecodeError(fmt::format("{} is not a JSON object", what));
}

template <class T>
void Convert(const base::Json& v, std::string_view key, T& out) {
  auto fail = [&](const char* want) { throw DecodeError(fmt::format("member \"{}\" is not {}", key, want)); };
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) fail("a string");
    out = v.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) fail("a boolean");
    out = v.get<bool>();
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    if (!v.is_number_unsigned()) fail("an unsigned integer");
    out = static_cast<T>(v.get<std::uint64_t>());
  } else if constexpr (std::is_integral_v<T>) {
    if (!v.is_number_integer()) fail("an integer");
    out = static_cast<T>(v.get<std::int64_t>());
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) fail("a number");
    out = v.get<double>();
  } else if constexpr (std::is_same_v<T, base::Time>) {
    if (!v.is_string()) fail("a time");
    auto t = base::Time::ParseRFC3339(v.get<std::string>());
    if (!t) fail("an RFC 3339 time");
    out = *t;
  } else if constexpr (std::is_same_v<T, base::Json>) {
    out = v;
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type inner{};
    Convert(v, key, inner);
    out = std::move(inner);
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) fail("a list");
    out.clear();
    for (const auto& e : v) {
      typename T::value_type inner{};
      if (!e.is_null()) Convert(e, key, inner);
      out.push_back(std::move(inner));
    }
  } else if constexpr (IsMap<T>::value) {
    if (!v.is_object()) fail("an object");
    out.clear();
    for (const auto& [k, e] : v.items()) {
      typename T::mapped_type inner{};
      if (!e.is_null()) Convert(e, key, inner);
      out.emplace(k, std::move(inner));
    }
  } else {
    if (!v.is_object()) fail("an object");
    from_json(v, out);
  }
}

// Reads j[key] into out; a missing or null member leaves out unchanged.
template <class T>
void Read(const base::Json& j, std::string_view key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  Convert(*it, key, out);
}

// Decodes a whole record; `context` prefixes the error.
template <class T>
base::Result<T> Decode(const base::Json& j, std::string_view context) {
  T out{};
  try {
    if (!j.is_object()) throw DecodeError("value is not a JSON object");
    from_json(j, out);
  } catch (const DecodeError& e) {
    return base::Failf("{}: {}", context, e.what());
  } catch (const std::exception&) {
    return base::Failf("{}: malformed value", context);
  }
  return out;
}

// Reads each field of a record with Read.
template <class S, class... F>
void ReadFields(const base::Json& j, S& v, const std::tuple<F...>& list) {
  ReadFields(j, v, list, [](const base::Json& in, std::string_view key, auto& out) { Read(in, key, out); });
}

}  // namespace models::fields
