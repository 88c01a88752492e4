#pragma once
// One codec for every JSON record the agent reads or writes: configuration
// and state files, REST bodies, the release manifest, inventory rows, and the
// messages and cache files still to come.
//
// A record is a plain struct. Its JSON form is one field list, written once
// in the record's .cpp file (namespace of the record, found by argument-
// dependent lookup):
//
//   constexpr auto CodecFields(models::codec::Tag<Thing>) {
//     using models::codec::Field;
//     return models::codec::Record("Thing", "thing",   // type for docs, name for errors
//         Field{"name", &Thing::name},
//         Field{"note", &Thing::note, models::codec::kOmitEmpty},
//         Field{"parts", &Thing::parts});               // a list of another record
//   }
//   QUORVEL_CODEC_DEFINE(ns::Thing);   // at global scope, after models/codec_json.h
//
// and the record's header announces the codec with
// QUORVEL_CODEC_DECLARE(ns::Thing); at global scope. Callers then use
//
//   auto thing = models::Decode<Thing>(text);     // base::Result<Thing>
//   auto rows = models::DecodeList<Thing>(text);  // a JSON array of records
//   std::string text = models::Encode(thing);     // compact; Layout::kIndented for files
//
// The list gives the key order of the encoder, the keys the decoder reads,
// the members left out when empty, and the rows of the tables in
// docs/protocol.md (a test compares them through DescribeFields<Thing>()).
// A record nested in a record of another file moves its list into a
// `*_fields.h` header so that both .cpp files see it; a member whose content
// is passed on unread (a message's "data") is a base::RawJson.
//
// The records still to come fit the same mould: a message dispatched on one
// key ("type") is decoded first as a one-field record holding that key, then
// as the record of its type; an envelope whose payload is passed on ("data"
// of a pipe message, the value of a cache file) holds it as a base::RawJson,
// and the payload is decoded with Decode<T>(raw.text()) once its type is
// known; a map keyed by numbers (errors by errno) is a std::map<int64_t, T>.
//
// Member types: std::string, bool, integers of any width, double,
// base::Time (RFC 3339 with nanoseconds and zone), base::RawJson (any value),
// another record, std::optional, std::vector and std::map (text or integer
// keys) of any of these.
//
// Decoding rules, the same for every record:
// - the document is one JSON object, parsed with the depth bound of
//   base::ParseJson (256 levels), so no walk below goes deeper;
// - unknown keys are ignored; a missing or null member keeps its zero value;
//   a null element of a list or map is left out (except for RawJson);
// - a member of the wrong type fails with an error naming its path
//   (`components.monitoring.artifacts[0].size`), never its value;
// - integers accept integral numbers in any JSON form (`300`, `300.0`,
//   `3e2`); a fraction or a value outside the member's range is an error;
// - times must be RFC 3339 texts.
// Encoding writes every field in list order, leaving out kOmitEmpty fields
// that are empty (false, 0, "", zero time, empty list or map, nullopt, null);
// a nested record is never empty.

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"

namespace models {

// How Decode matches keys.
struct DecodeOptions {
  // Match keys without regard to ASCII letter case (records printed by
  // PowerShell scripts); the first field in list order that matches wins.
  bool ignore_key_case = false;
};

enum class Layout {
  kCompact,   // one line, no final newline (bodies, messages, state files)
  kIndented,  // two spaces per level, one member per line, final newline (files people edit)
};

// The typed detail of a decode failure: the path of the failing member
// ("" when the document itself is not an object or not JSON).
struct DecodeError {
  std::string path;
};

// One row of a record's documentation table.
struct FieldDoc {
  std::string key;
  std::string type;  // "text", "bool", "int64", "list of SubprocessStatus", ...
  bool omit_empty = false;
  friend bool operator==(const FieldDoc&, const FieldDoc&) = default;
};

// Decodes one JSON document into a T. The error reads "decode <record
// name>: <problem>" and carries a DecodeError detail.
template <class T>
base::Result<T> Decode(std::string_view json, const DecodeOptions& options = {});
// Decodes a JSON array of T records; a null element is skipped. Errors name
// the element ("[2].name").
template <class T>
base::Result<std::vector<T>> DecodeList(std::string_view json, const DecodeOptions& options = {});
// Encodes a T.
template <class T>
std::string Encode(const T& value, Layout layout = Layout::kCompact);
// The field list of T for documentation, in list order.
template <class T>
std::vector<FieldDoc> DescribeFields();

namespace codec {

// The argument of a record's CodecFields hook.
template <class T>
struct Tag {};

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

template <class... F>
struct RecordDef {
  const char* type;  // the type's name in documentation tables
  const char* name;  // what decode errors call a document of this record
  std::tuple<F...> fields;
};

template <class... F>
constexpr RecordDef<F...> Record(const char* type, const char* name, F... fields) {
  return RecordDef<F...>{type, name, std::tuple<F...>(fields...)};
}

}  // namespace codec
}  // namespace models

// Announces, in a record's header, that the record's .cpp defines its codec.
#define QUORVEL_CODEC_DECLARE(T)                                                                  \
  extern template ::base::Result<T> models::Decode<T>(std::string_view, const ::models::DecodeOptions&); \
  extern template ::base::Result<std::vector<T>> models::DecodeList<T>(std::string_view,            \
                                                                       const ::models::DecodeOptions&); \
  extern template std::string models::Encode<T>(const T&, ::models::Layout);                      \
  extern template std::vector<::models::FieldDoc> models::DescribeFields<T>()
