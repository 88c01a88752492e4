#pragma once
// Internal helpers of the JSON records: one list of fields per record serves
// both its encoder and its decoder, so the key order, the members left out
// when empty and the keys read cannot drift apart.
//
//   constexpr std::tuple kThingFields{
//       Field{"name", &Thing::name},
//       Field{"note", &Thing::note, kOmitEmpty},
//   };
//   WriteFields(j, thing, kThingFields);   // j becomes an object in list order
//   ReadFields(j, thing, kThingFields, read);  // read(j, key, member) for each field
//
// Times are written as RFC 3339 texts with nanoseconds and zone; a time left
// out when empty is left out when zero.

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace models::fields {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

inline std::string TimeText(const base::Time& t) { return t.FormatRFC3339Nano(); }

// How a field is written.
enum class Emit { kAlways, kOmitEmpty };
inline constexpr Emit kOmitEmpty = Emit::kOmitEmpty;

// One member of record S under its JSON key.
template <class S, class M>
struct Field {
  const char* key;
  M S::*member;
  Emit emit = Emit::kAlways;
};
template <class S, class M>
Field(const char*, M S::*) -> Field<S, M>;
template <class S, class M>
Field(const char*, M S::*, Emit) -> Field<S, M>;

// The JSON value of a member: times as texts, lists and maps element by
// element, an optional as its value, anything else through its to_json.
template <class J, class T>
J ToValue(const T& v) {
  if constexpr (std::is_same_v<T, base::Time>) {
    return J(TimeText(v));
  } else if constexpr (IsVector<T>::value) {
    J out = J::array();
    for (const auto& e : v) out.push_back(ToValue<J>(e));
    return out;
  } else if constexpr (IsMap<T>::value) {
    J out = J::object();
    for (const auto& [k, e] : v) out[k] = ToValue<J>(e);
    return out;
  } else if constexpr (IsOptional<T>::value) {
    return ToValue<J>(*v);
  } else {
    return J(v);
  }
}

// Whether an omit-when-empty field leaves v out; a nested record is never empty.
template <class T>
bool IsEmptyMember(const T& v) {
  if constexpr (std::is_same_v<T, base::Time>) {
    return v.IsZero();
  } else if constexpr (std::is_arithmetic_v<T> || IsOptional<T>::value || requires { v.empty(); }) {
    return base::IsEmptyValue(v);
  } else {
    return false;
  }
}

// Makes j an object holding the fields of v in list order.
template <class J, class S, class... F>
void WriteFields(J& j, const S& v, const std::tuple<F...>& fields) {
  j = J::object();
  std::apply(
      [&](const auto&... f) {
        auto write = [&](const auto& field) {
          const auto& value = v.*(field.member);
          if (field.emit == Emit::kOmitEmpty && IsEmptyMember(value)) return;
          j[field.key] = ToValue<J>(value);
        };
        (write(f), ...);
      },
      fields);
}

// Calls read(j, key, member) for each field of v in list order.
template <class S, class Reader, class... F>
void ReadFields(const base::Json& j, S& v, const std::tuple<F...>& fields, Reader&& read) {
  std::apply([&](const auto&... f) { (read(j, f.key, v.*(f.member)), ...); }, fields);
}

}  // namespace models::fields
