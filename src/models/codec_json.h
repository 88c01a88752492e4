/*
 * Converts between JSON values and plain structs, driven by the field list that RecordOf fetches
 * from a record's CodecFields hook. Decode parses the text and hands the object to FromRecord,
 * which matches keys to fields and calls FromValue; FromValue calls itself for elements and
 * FromRecord for nested records. Encode takes the reverse path through ToRecord and ToValue, and
 * DescribeFields reads the same list for documentation. One DecodeState follows a decode down and
 * up, and the first failure ends the walk. A new member type needs a branch in FromValue, ToValue
 * and TypeName, and in IsEmptyMember if it can be empty.
 */
#pragma once
// The definitions behind models/codec.h. Include only from the .cpp file that
// holds a record's field list, then instantiate with QUORVEL_CODEC_DEFINE.
// Brings in the JSON library; never include it from a header.

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/raw_json.h"
#include "base/time.h"
#include "models/codec.h"

namespace models::codec::detail {

using J = base::OrderedJson;

// These traits pick the branch for a container member. They match only the default allocator and
// comparator; a std::map with its own comparator does not count as a map and runs into the
// static_assert at the end of FromValue.
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class T>
struct IsMap<std::map<K, T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Argument-dependent lookup reaches the hook in the namespace of T by way of Tag<T>. The hook must
// be defined before the codec is instantiated, since its auto return type has to be deduced.
template <class T>
concept IsRecord = requires { CodecFields(Tag<T>{}); };

template <class T>
constexpr auto RecordOf() {
  return CodecFields(Tag<T>{});
}

// Where the decoder is, for the error of the member that fails.
class DecodeState {
 public:
  // Keeps a reference, so the options must outlive the state.
  explicit DecodeState(const DecodeOptions& options) : options_(options) {}

  const DecodeOptions& options() const { return options_; }
  // The key is held as a view, not copied, and must stay alive until the matching Pop. Keys of the
  // field list and of the parsed document both do.
  void PushKey(std::string_view key) { path_.push_back({key, 0, false, false}); }
  void PushOutsideKey(std::string_view key) { path_.push_back({key, 0, false, true}); }
  void PushIndex(std::size_t i) { path_.push_back({{}, i, true, false}); }
  // Call it once for each push, on failure too: Fail has built its own copy of the path by then.
  void Pop() { path_.pop_back(); }

  // Records `problem` for the current member; returns false for `return st.Fail(...)`.
  bool Fail(std::string_view problem);
  bool failed() const { return failed_; }
  const std::string& path() const { return failed_path_; }
  const std::string& problem() const { return problem_; }

 private:
  struct Segment {
    std::string_view key;
    std::size_t index;
    bool is_index;
    bool outside;  // a key of the document (a map key), not of a field list
  };
  const DecodeOptions& options_;
  std::vector<Segment> path_;
  bool failed_ = false;
  std::string failed_path_;
  std::string problem_;
};

// Integer conversion of any JSON number; see codec.cpp.
enum class IntCheck { kOk, kNotInteger, kFraction, kOutOfRange };
IntCheck ToSigned(const J& v, std::int64_t min, std::int64_t max, std::int64_t& out);
IntCheck ToUnsigned(const J& v, std::uint64_t max, std::uint64_t& out);
bool IntegerKey(std::string_view text, std::int64_t& out);
bool KeyMatches(std::string_view key, std::string_view field_key, bool ignore_case);
base::Error DecodeFailure(std::string_view record_name, std::string path, std::string_view problem);
base::Error ParseFailure(std::string_view record_name, const base::Error& cause);

template <class T>
bool FromValue(const J& v, T& out, DecodeState& st);

// Walks the members of the document, not the fields, so a key without a field is passed over and a
// field without a key keeps what out already held. On failure out may be partly filled; Decode and
// DecodeList then drop it.
template <class T>
bool FromRecord(const J& v, T& out, DecodeState& st) {
  if (!v.is_object()) return st.Fail("is not an object");
  static constexpr auto def = RecordOf<T>();
  const bool fold = st.options().ignore_key_case;
  for (auto it = v.begin(); it != v.end(); ++it) {
    // Skips null before looking at the field, so even a number or a list accepts null and keeps
    // its default.
    if (it.value().is_null()) continue;
    const std::string& key = it.key();
    bool ok = true;
    // The attribute covers a record with no fields, where the fold below is empty and take is not
    // called.
    [[maybe_unused]] auto take = [&](const auto& field) {
      if (!KeyMatches(key, field.key, fold)) return false;
      // Pushes the key as the field list spells it, so with case folding a document key NAME is
      // still reported as name.
      st.PushKey(field.key);
      ok = FromValue(it.value(), out.*(field.member), st);
      st.Pop();
      // True means that the key matched, not that decoding worked; ok carries that. Returning ok
      // here would let the search go on to later fields after a failure.
      return true;
    };
    // The first field whose key matches takes the member.
    std::apply([&](const auto&... f) { (void)(take(f) || ...); }, def.fields);
    if (!ok) return false;
  }
  return true;
}

// Chooses one branch at compile time by the type of the member. bool has to come before the
// integer branches because std::is_integral_v is true for it as well.
template <class T>
bool FromValue(const J& v, T& out, DecodeState& st) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return st.Fail("is not a string");
    out = v.template get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return st.Fail("is not a boolean");
    out = v.template get<bool>();
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    std::int64_t n = 0;
    // The limits of T make the cast below lossless: for a 32-bit int, 3000000000 exceeds
    // 2147483647 and is refused, while 3e2 gives 300.
    switch (ToSigned(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), n)) {
      case IntCheck::kOk: break;
      case IntCheck::kNotInteger: return st.Fail("is not an integer");
      case IntCheck::kFraction: return st.Fail("is not an integer: it has a fractional part");
      case IntCheck::kOutOfRange: return st.Fail("is out of range");
    }
    out = static_cast<T>(n);
  } else if constexpr (std::is_integral_v<T>) {
    std::uint64_t n = 0;
    switch (ToUnsigned(v, std::numeric_limits<T>::max(), n)) {
      case IntCheck::kOk: break;
      case IntCheck::kNotInteger: return st.Fail("is not an integer");
      case IntCheck::kFraction: return st.Fail("is not an integer: it has a fractional part");
      case IntCheck::kOutOfRange: return st.Fail("is out of range");
    }
    out = static_cast<T>(n);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return st.Fail("is not a number");
    out = static_cast<T>(v.template get<double>());
  } else if constexpr (std::is_same_v<T, base::Time>) {
    if (!v.is_string()) return st.Fail("is not a time");
    auto t = base::Time::ParseRFC3339(v.template get_ref<const std::string&>());
    if (!t) return st.Fail("is not an RFC 3339 time");
    out = *t;
  } else if constexpr (std::is_same_v<T, base::RawJson>) {
    out = base::ToRawJson(v);
  } else if constexpr (IsOptional<T>::value) {
    // Records, lists and maps skip null before they get here, so a missing or null member leaves
    // an optional empty.
    typename T::value_type inner{};
    if (!FromValue(v, inner, st)) return false;
    out = std::move(inner);
  } else if constexpr (IsVector<T>::value) {
    using E = typename T::value_type;
    if (!v.is_array()) return st.Fail("is not a list");
    out.clear();
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      const J& e = v[i];
      // Leaving out nulls can make out shorter than the array. The index still counts them, so in
      // [null, {"name": 5}] a text field fails at [1].name, its position in the document.
      if (e.is_null() && !std::is_same_v<E, base::RawJson>) continue;
      E inner{};
      st.PushIndex(i);
      const bool ok = FromValue(e, inner, st);
      st.Pop();
      if (!ok) return false;
      out.push_back(std::move(inner));
    }
  } else if constexpr (IsMap<T>::value) {
    using K = typename T::key_type;
    using E = typename T::mapped_type;
    if (!v.is_object()) return st.Fail("is not an object");
    out.clear();
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.value().is_null() && !std::is_same_v<E, base::RawJson>) continue;
      st.PushOutsideKey(it.key());
      K key{};
      if constexpr (std::is_same_v<K, std::string>) {
        key = it.key();
      } else {
        static_assert(std::is_same_v<K, std::int64_t>, "map keys are text or int64");
        if (!IntegerKey(it.key(), key)) {
          // Drops the key before failing, so the path names the map rather than the bad key.
          st.Pop();
          return st.Fail("has a key that is not an integer");
        }
      }
      E inner{};
      const bool ok = FromValue(it.value(), inner, st);
      st.Pop();
      if (!ok) return false;
      // Different texts can give the same integer key: an entry "07" after "7" replaces its value,
      // so the last one wins.
      out.insert_or_assign(std::move(key), std::move(inner));
    }
  } else {
    static_assert(IsRecord<T>, "member type has no codec: give it a CodecFields hook");
    return FromRecord(v, out, st);
  }
  return true;
}

// Whether an omit-when-empty field leaves v out; a nested record never is.
template <class T>
bool IsEmptyMember(const T& v) {
  if constexpr (std::is_same_v<T, base::Time>) {
    return v.IsZero();
  } else if constexpr (std::is_same_v<T, base::RawJson>) {
    return v.IsNull();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (IsOptional<T>::value) {
    // Only absence counts: an optional that holds 0 or an empty string is still written.
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

template <class T>
J ToValue(const T& v);

template <class T>
J ToRecord(const T& v) {
  static constexpr auto def = RecordOf<T>();
  J out = J::object();
  // The comma fold calls write from left to right, which puts the keys in list order.
  std::apply(
      [&](const auto&... f) {
        [[maybe_unused]] auto write = [&](const auto& field) {
          const auto& value = v.*(field.member);
          if (field.emit == Emit::kOmitEmpty && IsEmptyMember(value)) return;
          out[field.key] = ToValue(value);
        };
        (write(f), ...);
      },
      def.fields);
  return out;
}

template <class T>
J ToValue(const T& v) {
  if constexpr (std::is_same_v<T, base::Time>) {
    return J(v.FormatRFC3339Nano());
  } else if constexpr (std::is_same_v<T, base::RawJson>) {
    return base::FromRawJson(v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) {
    return J(v);
  } else if constexpr (IsOptional<T>::value) {
    // An empty optional becomes null, which a record shows only where the field is not marked
    // kOmitEmpty.
    return v ? ToValue(*v) : J();
  } else if constexpr (IsVector<T>::value) {
    J out = J::array();
    for (const auto& e : v) out.push_back(ToValue(e));
    return out;
  } else if constexpr (IsMap<T>::value) {
    J out = J::object();
    for (const auto& [k, e] : v) {
      if constexpr (std::is_same_v<typename T::key_type, std::string>) {
        out[k] = ToValue(e);
      } else {
        // Integer keys become decimal texts, the form IntegerKey reads back. They are visited in
        // the numeric order of the map, 9 before 10.
        out[std::to_string(k)] = ToValue(e);
      }
    }
    return out;
  } else {
    static_assert(IsRecord<T>, "member type has no codec: give it a CodecFields hook");
    return ToRecord(v);
  }
}

std::string IntegerTypeName(bool is_signed, std::size_t bytes);

// Builds the name recursively: a std::map<std::string, std::vector<double>> gives "map of text to
// list of float64". An optional shows only its inner type, so the table does not tell it from a
// plain member.
template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "text";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    return IntegerTypeName(std::is_signed_v<T>, sizeof(T));
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, base::Time>) {
    return "time";
  } else if constexpr (std::is_same_v<T, base::RawJson>) {
    return "JSON value";
  } else if constexpr (IsOptional<T>::value) {
    return TypeName<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "list of " + TypeName<typename T::value_type>();
  } else if constexpr (IsMap<T>::value) {
    return "map of " + TypeName<typename T::key_type>() + " to " + TypeName<typename T::mapped_type>();
  } else {
    return RecordOf<T>().type;
  }
}

}  // namespace models::codec::detail

namespace models {

// T has to be a record, since the top level goes straight to FromRecord. The caller gets either a
// whole record or an error, not a partly filled one.
template <class T>
base::Result<T> Decode(std::string_view json, const DecodeOptions& options) {
  static constexpr auto def = codec::detail::RecordOf<T>();
  auto parsed = base::ParseOrderedJson(json);
  if (!parsed) return base::Fail(codec::detail::ParseFailure(def.name, parsed.error()));
  if (!parsed->is_object()) return base::Fail(codec::detail::DecodeFailure(def.name, "", "not a JSON object"));
  T out{};
  codec::detail::DecodeState st(options);
  if (!codec::detail::FromRecord(*parsed, out, st)) {
    return base::Fail(codec::detail::DecodeFailure(def.name, st.path(), st.problem()));
  }
  return out;
}

template <class T>
base::Result<std::vector<T>> DecodeList(std::string_view json, const DecodeOptions& options) {
  static constexpr auto def = codec::detail::RecordOf<T>();
  auto parsed = base::ParseOrderedJson(json);
  if (!parsed) return base::Fail(codec::detail::ParseFailure(def.name, parsed.error()));
  if (!parsed->is_array()) return base::Fail(codec::detail::DecodeFailure(def.name, "", "not a JSON array"));
  std::vector<T> out;
  codec::detail::DecodeState st(options);
  // Uses the list branch of FromValue for the top level, so the path of a failing element begins
  // with an index.
  if (!codec::detail::FromValue(*parsed, out, st)) {
    return base::Fail(codec::detail::DecodeFailure(def.name, st.path(), st.problem()));
  }
  return out;
}

template <class T>
std::string Encode(const T& value, Layout layout) {
  const auto j = codec::detail::ToRecord(value);
  if (layout == Layout::kIndented) return base::DumpJson(j, 2) + "\n";
  return base::DumpJson(j);
}

template <class T>
std::vector<FieldDoc> DescribeFields() {
  static constexpr auto def = codec::detail::RecordOf<T>();
  std::vector<FieldDoc> out;
  std::apply(
      [&](const auto&... f) {
        // Only the type of the member is needed, so no T is built. The member expression yields a
        // reference, which remove_cvref_t strips so that TypeName sees the plain type.
        [[maybe_unused]] auto add = [&](const auto& field) {
          using M = std::remove_cvref_t<decltype(std::declval<T&>().*(field.member))>;
          out.push_back(FieldDoc{field.key, codec::detail::TypeName<M>(), field.emit == codec::Emit::kOmitEmpty});
        };
        (add(f), ...);
      },
      def.fields);
  return out;
}

}  // namespace models

// Instantiates the codec of T; use once, at global scope, in the .cpp file
// that defines T's CodecFields hook.
#define QUORVEL_CODEC_DEFINE(T)                                                           \
  template ::base::Result<T> models::Decode<T>(std::string_view, const ::models::DecodeOptions&); \
  template ::base::Result<std::vector<T>> models::DecodeList<T>(std::string_view,                 \
                                                                const ::models::DecodeOptions&);  \
  template std::string models::Encode<T>(const T&, ::models::Layout);                    \
  template std::vector<::models::FieldDoc> models::DescribeFields<T>()
