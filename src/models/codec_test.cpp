/*
 * Encodes and decodes two sample records and compares the JSON text, the decoded values and the
 * error messages with the expected ones. Thing holds Part directly, in a list and in a map, so one
 * document can exercise nesting, paths and null handling together. The field lists come first,
 * then the codec definitions that need them, then the tests, which share no state and can run in
 * any order. Failures are checked through the message text and, where the position matters,
 * through the DecodeError carried by the error.
 */
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/raw_json.h"
#include "base/time.h"
#include "models/codec.h"
#include "models/codec_json.h"

// Records of every member kind the codec handles, in a namespace of their own
// as records of other packages are.
namespace codectest {

// The nested record. The defaulted operator== compares member by member, which lets the tests
// compare whole decoded values, including those inside Thing's containers.
struct Part {
  std::string name{};
  std::int64_t size = 0;
  friend bool operator==(const Part&, const Part&) = default;
};

// The member defaults are what a missing or null member leaves after decoding, so the expected
// values below name only what the document sets. Those designated initialisers must follow
// declaration order, as in {.text, .part, .note}; moving a member here can stop them compiling.
struct Thing {
  std::string text{};
  bool flag = false;
  std::int32_t small = 0;
  std::int64_t big = 0;
  std::uint64_t count = 0;
  double ratio = 0;
  base::Time at{};
  // Has three states: unset, false and true. Only unset counts as empty, while a plain bool such
  // as flag is already empty when false.
  std::optional<bool> maybe{};
  Part part{};
  std::vector<Part> parts{};
  std::map<std::string, Part> by_name{};
  std::map<std::int64_t, std::int64_t> by_number{};
  std::vector<std::string> words{};
  base::RawJson data{};
  std::map<std::string, base::RawJson> extra{};
  std::string note{};
  friend bool operator==(const Thing&, const Thing&) = default;
};

// Must stay in the namespace of Part: the Tag<Part> argument makes codectest an associated
// namespace, which is how codec templates declared earlier can find this function.
constexpr auto CodecFields(models::codec::Tag<Part>) {
  using models::codec::Field;
  return models::codec::Record("Part", "part", Field{"name", &Part::name}, Field{"size", &Part::size});
}

constexpr auto CodecFields(models::codec::Tag<Thing>) {
  using models::codec::Field;
  using models::codec::kOmitEmpty;
  // The order of this list is the order of the encoded keys and of the DescribeFields result:
  // "text" is entry 0 and "data" is entry 13. Inserting a field shifts the indexes and the count
  // of 16 checked below.
  return models::codec::Record("Thing", "thing",
                               Field{"text", &Thing::text},
                               Field{"flag", &Thing::flag, kOmitEmpty},
                               Field{"small", &Thing::small, kOmitEmpty},
                               Field{"big", &Thing::big, kOmitEmpty},
                               Field{"count", &Thing::count, kOmitEmpty},
                               Field{"ratio", &Thing::ratio, kOmitEmpty},
                               Field{"at", &Thing::at, kOmitEmpty},
                               Field{"maybe", &Thing::maybe, kOmitEmpty},
                               Field{"part", &Thing::part, kOmitEmpty},
                               Field{"parts", &Thing::parts, kOmitEmpty},
                               Field{"by_name", &Thing::by_name, kOmitEmpty},
                               Field{"by_number", &Thing::by_number, kOmitEmpty},
                               Field{"words", &Thing::words, kOmitEmpty},
                               Field{"data", &Thing::data, kOmitEmpty},
                               Field{"extra", &Thing::extra, kOmitEmpty},
                               Field{"note", &Thing::note});
}

}  // namespace codectest

QUORVEL_CODEC_DEFINE(codectest::Part);
QUORVEL_CODEC_DEFINE(codectest::Thing);

namespace {

using codectest::Part;
using codectest::Thing;

// Builds a time with a fixed offset of five hours behind UTC. The base is a UTC midnight, so At(1,
// 123456789) prints as 19:00:01.123456789-05:00 on the day before.
base::Time At(std::int64_t s, std::int32_t ns) { return base::Time::FromUnix(1767225600 + s, ns).In(-5 * 3600); }

TEST(Codec, RoundTripsEveryMemberKind) {
  Thing t;
  t.text = "t\n\"x\"";
  t.flag = true;
  t.small = -7;
  t.big = INT64_MIN;
  // UINT64_MAX has no exact double; a codec that passed it through one would round it to 2^64 and
  // fail the comparison.
  t.count = UINT64_MAX;
  // 0.125 is 2^-3 and therefore exact in binary, so comparing with == after the round trip is
  // sound.
  t.ratio = 0.125;
  t.at = At(1, 123456789);
  t.maybe = false;
  t.part = {"p", 1};
  t.parts = {{"a", 2}, {"b", 3}};
  t.by_name = {{"x.y", {"c", 4}}};
  t.by_number = {{-2, 5}, {17, 6}};
  // The empty string is an element like any other and must come back; only a JSON null is dropped
  // from a list of strings.
  t.words = {"one", ""};
  t.data = base::RawJson(R"({"z":1,"a":[null,{"k":"v"}]})");
  t.extra = {{"n", base::RawJson("null")}, {"s", base::RawJson(R"("v")")}};
  const std::string text = models::Encode(t);
  EXPECT_NE(text.find(R"("at":"2025-12-31T19:00:01.123456789-05:00")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("data":{"z":1,"a":[null,{"k":"v"}]})"), std::string::npos) << text;  // member order kept
  EXPECT_NE(text.find(R"("by_number":{"-2":5,"17":6})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("maybe":false)"), std::string::npos) << text;  // an engaged optional is not empty
  auto back = models::Decode<Thing>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, t);
  // Checks the offset by itself, so a decode that kept the instant but changed the zone fails
  // whatever the equality of base::Time takes into account.
  EXPECT_EQ(back->at.Offset(), -5 * 3600);

  // The indented layout ends with a newline; the compact one does not, as the next test's exact
  // text shows.
  const std::string indented = models::Encode(Part{"p", 1}, models::Layout::kIndented);
  EXPECT_EQ(indented, "{\n  \"name\": \"p\",\n  \"size\": 1\n}\n");
}

TEST(Codec, LeavesOutEmptyMembersAndKeepsTheOthers) {
  // A nested record is never empty; "note" has no kOmitEmpty.
  EXPECT_EQ(models::Encode(Thing{}), R"({"text":"","part":{"name":"","size":0},"note":""})");
}

TEST(Codec, NullsUnknownKeysAndMissingMembers) {
  // A null leaves a plain member at its default and is dropped from lists and from maps of
  // records. "flag" follows the unknown member on purpose: it is read only if the whole nested
  // value before it is skipped correctly.
  auto t = models::Decode<Thing>(R"({
      "text": null, "unknown": {"deep": [1, 2, {"x": "y"}]}, "flag": true,
      "parts": [null, {"name": "a"}, null], "by_name": {"gone": null, "kept": {"size": 2}},
      "words": [null, "w"], "extra": {"n": null}, "data": null, "maybe": null})");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->text, "");
  EXPECT_TRUE(t->flag);
  // Dropped nulls leave no gap: the element at index 1 of the document becomes index 0 of the
  // vector.
  EXPECT_EQ(t->parts, (std::vector<Part>{{"a", 0}}));
  EXPECT_EQ(t->by_name, (std::map<std::string, Part>{{"kept", {"", 2}}}));
  EXPECT_EQ(t->words, (std::vector<std::string>{"w"}));
  ASSERT_EQ(t->extra.size(), 1u);  // a JSON null is a value of a RawJson map
  EXPECT_TRUE(t->extra["n"].IsNull());
  EXPECT_TRUE(t->data.IsNull());
  EXPECT_FALSE(t->maybe.has_value());
}

// What counts is the value and not its spelling: 300.0 and 3e2 both give 300, while 1.5 is refused
// instead of being rounded. Strings and booleans are not converted.
TEST(Codec, IntegersInEveryJSONFormAndTheirLimits) {
  struct Case {
    const char* json;
    bool ok;
    Thing want;
    const char* error;
  };
  // The limits are tried on both sides: 2147483647 fits "small" and 2147483648 does not, with or
  // without ".0". As a double, 1.8446744073709552e19 is exactly 2^64, one above UINT64_MAX, so a
  // range check that rounds its limit up would let it through. A map key that overflows is
  // reported as not an integer, without a range message of its own.
  const Case cases[] = {
      {R"({"small": 300.0})", true, {.small = 300}, ""},
      {R"({"small": 3e2})", true, {.small = 300}, ""},
      {R"({"small": -0.0})", true, {}, ""},
      {R"({"big": 9007199254740992.0})", true, {.big = 9007199254740992}, ""},
      {R"({"big": -9223372036854775808})", true, {.big = INT64_MIN}, ""},
      {R"({"big": 9223372036854775807})", true, {.big = INT64_MAX}, ""},
      {R"({"count": 18446744073709551615})", true, {.count = UINT64_MAX}, ""},
      {R"({"count": 1e19})", true, {.count = 10000000000000000000u}, ""},
      {R"({"small": 2147483647})", true, {.small = INT32_MAX}, ""},
      {R"({"small": -2147483648.0})", true, {.small = INT32_MIN}, ""},
      {R"({"small": 1.5})", false, {}, R"(member "small" is not an integer: it has a fractional part)"},
      {R"({"small": -0.25})", false, {}, R"(member "small" is not an integer: it has a fractional part)"},
      {R"({"small": 2147483648})", false, {}, R"(member "small" is out of range)"},
      {R"({"small": -2147483649})", false, {}, R"(member "small" is out of range)"},
      {R"({"small": 2147483648.0})", false, {}, R"(member "small" is out of range)"},
      {R"({"big": 9223372036854775808})", false, {}, R"(member "big" is out of range)"},
      {R"({"big": 9.3e18})", false, {}, R"(member "big" is out of range)"},
      {R"({"big": -9.3e18})", false, {}, R"(member "big" is out of range)"},
      {R"({"big": 1e400})", false, {}, "invalid JSON"},  // beyond double: the parser refuses it
      {R"({"count": -1})", false, {}, R"(member "count" is out of range)"},
      {R"({"count": -1.0})", false, {}, R"(member "count" is out of range)"},
      {R"({"count": 1.8446744073709552e19})", false, {}, R"(member "count" is out of range)"},
      {R"({"small": "5"})", false, {}, R"(member "small" is not an integer)"},
      {R"({"small": true})", false, {}, R"(member "small" is not an integer)"},
      {R"({"ratio": 7})", true, {.ratio = 7}, ""},
      {R"({"ratio": "7"})", false, {}, R"(member "ratio" is not a number)"},
      {R"({"by_number": {"12": 1.0}})", true, {.by_number = {{12, 1}}}, ""},
      {R"({"by_number": {"1x": 1}})", false, {}, R"(member "by_number" has a key that is not an integer)"},
      {R"({"by_number": {"99999999999999999999": 1}})", false, {}, "has a key that is not an integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = models::Decode<Thing>(c.json);
    // Stops the test on a mismatch, since the branches below read the value or the error according
    // to c.ok.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    } else {
      // Looks for a part of the message only, because some cases give just the end of it and the
      // parser's own errors carry more text.
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // The word "thing" is the second argument of Record in the field list.
      EXPECT_EQ(r.error().message().rfind("decode thing: ", 0), 0u) << r.error().message();
    }
  }
}

TEST(Codec, WrongTypesNameTheMemberPathAndNeverTheValue) {
  struct Case {
    const char* json;
    const char* path;
    const char* problem;
  };
  // Paths join members and map keys with dots and give list positions from 0: a bad size in the
  // second part is "parts[1].size". The innermost failing value is named, so {"parts": [7]} blames
  // "parts[0]" and not "parts".
  const Case cases[] = {
      {R"({"text": ["secret-value"]})", "text", "is not a string"},
      {R"({"flag": "secret-value"})", "flag", "is not a boolean"},
      {R"({"at": "secret-value"})", "at", "is not an RFC 3339 time"},
      {R"({"at": 5})", "at", "is not a time"},
      {R"({"part": "secret-value"})", "part", "is not an object"},
      {R"({"part": {"size": "secret-value"}})", "part.size", "is not an integer"},
      {R"({"parts": {"secret-value": 1}})", "parts", "is not a list"},
      {R"({"parts": [{"name": "a"}, {"name": "b", "size": 1.5}]})", "parts[1].size",
       "is not an integer: it has a fractional part"},
      {R"({"parts": [7]})", "parts[0]", "is not an object"},
      {R"({"by_name": {"monitoring": {"size": "secret-value"}}})", "by_name.monitoring.size", "is not an integer"},
      {R"({"by_name": []})", "by_name", "is not an object"},
      {R"({"words": ["a", 1]})", "words[1]", "is not a string"},
      // Keys of the document are shown cut and without control characters or quotes.
      {"{\"by_name\": {\"a\\nb\\\"c\": {\"size\": true}}}", "by_name.a?b?c.size", "is not an integer"},
      {R"({"by_name": {"kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk": 1}})",
       "by_name.kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk...", "is not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = models::Decode<Thing>(c.json);
    ASSERT_FALSE(r);
    // As gives a null pointer when the error holds no DecodeError, so it is checked before the
    // path is read.
    const auto* detail = r.error().As<models::DecodeError>();
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->path, c.path);
    EXPECT_EQ(r.error().message(), fmt::format("decode thing: member \"{}\" {}", c.path, c.problem));
    EXPECT_EQ(r.error().message().find("secret-value"), std::string::npos);
  }
}

TEST(Codec, DocumentsThatAreNotOneObject) {
  // In turn: empty input, bare text, a list, a string, null, text after a complete object, and an
  // object cut off before its closing brace. A null is accepted for a member but not for the whole
  // document.
  for (const char* text : {"", "secret-value", "[1]", R"("secret-value")", "null", "{\"text\": \"a\"} x",
                           "{\"text\": \"secret-value"}) {
    SCOPED_TRACE(text);
    auto r = models::Decode<Thing>(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("decode thing: ", 0), 0u) << r.error().message();
    EXPECT_EQ(r.error().message().find("secret-value"), std::string::npos);
    ASSERT_NE(r.error().As<models::DecodeError>(), nullptr);
    // The path is empty because the document failed as a whole, before a member could be blamed.
    EXPECT_EQ(r.error().As<models::DecodeError>()->path, "");
  }
}

TEST(Codec, KeysMatchExactlyUnlessToldOtherwise) {
  // By default "TEXT" and "Part" are unknown keys and are ignored without an error, leaving only
  // "note".
  const char* text = R"({"TEXT": "a", "Part": {"NAME": "n"}, "note": "b"})";
  EXPECT_EQ(models::Decode<Thing>(text).value(), (Thing{.note = "b"}));
  // The option also reaches nested records: "NAME" inside "Part" fills part.name.
  EXPECT_EQ(models::Decode<Thing>(text, {.ignore_key_case = true}).value(),
            (Thing{.text = "a", .part = {"n", 0}, .note = "b"}));
}

TEST(Codec, DescribesItsFieldsForTheDocumentation) {
  // The third value of a FieldDoc is true for fields marked kOmitEmpty, even for "part", which is
  // never left out in practice. An optional is described by the type it holds, so "maybe" is
  // "bool".
  const auto docs = models::DescribeFields<Thing>();
  ASSERT_EQ(docs.size(), 16u);
  EXPECT_EQ(docs[0], (models::FieldDoc{"text", "text", false}));
  EXPECT_EQ(docs[2], (models::FieldDoc{"small", "int32", true}));
  EXPECT_EQ(docs[4], (models::FieldDoc{"count", "uint64", true}));
  EXPECT_EQ(docs[5], (models::FieldDoc{"ratio", "float64", true}));
  EXPECT_EQ(docs[6], (models::FieldDoc{"at", "time", true}));
  EXPECT_EQ(docs[7], (models::FieldDoc{"maybe", "bool", true}));
  EXPECT_EQ(docs[8], (models::FieldDoc{"part", "Part", true}));
  EXPECT_EQ(docs[9], (models::FieldDoc{"parts", "list of Part", true}));
  EXPECT_EQ(docs[10], (models::FieldDoc{"by_name", "map of text to Part", true}));
  EXPECT_EQ(docs[11], (models::FieldDoc{"by_number", "map of int64 to int64", true}));
  EXPECT_EQ(docs[13], (models::FieldDoc{"data", "JSON value", true}));
}

// Nesting beyond the parser's bound fails wherever it sits, before any walk.
TEST(Codec, RefusesDeepDocumentsWhereverTheNestingSits) {
  // Far beyond the 256 levels allowed, so a parser or walk that recursed without a bound would
  // risk running out of stack here.
  const std::string deep_list = std::string(100000, '[') + std::string(100000, ']');
  std::string deep_object;
  for (int i = 0; i < 100000; ++i) deep_object += R"({"part":)";
  deep_object += "1" + std::string(100000, '}');
  // Covers the top level, nested objects, an ignored member, raw JSON, a list and a map. The first
  // case is not an object either, yet the nesting error must win, which shows that the depth is
  // checked first.
  const std::string cases[] = {
      deep_list,
      deep_object,
      R"({"unknown": )" + deep_list + "}",
      R"({"data": )" + deep_list + "}",
      R"({"parts": )" + deep_list + "}",
      R"({"extra": {"k": )" + deep_list + "}}",
  };
  for (const auto& text : cases) {
    auto r = models::Decode<Thing>(text);
    // Prints only the first 40 characters, as the documents are hundreds of thousands of
    // characters long.
    ASSERT_FALSE(r) << text.substr(0, 40);
    EXPECT_NE(r.error().message().find("nested deeper than 256 levels"), std::string::npos) << r.error().message();
  }
}

}  // namespace
