#include "ipc/compact_json.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "ipc/message.h"
#include "models/codec_json.h"

namespace ipc {
namespace {

// What the quick look must never get wrong: a text it takes as compact is
// one the library parses and writes back unchanged.
void ExpectSoundAnswer(const std::string& text) {
  if (!IsCompactJson(text)) return;
  ASSERT_TRUE(base::IsJsonValue(text)) << text;
  auto parsed = base::ParseOrderedJson(text);
  ASSERT_TRUE(parsed) << text;
  EXPECT_EQ(base::DumpJson(*parsed), text);
}

std::string ObjectOfKeys(int n) {
  std::string s = "{";
  for (int i = 0; i < n; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  return s + "}";
}

TEST(CompactJson, TakesOnlyTextsTheLibraryWritesBackUnchanged) {
  struct Case {
    std::string text;
    bool compact;
  } cases[] = {
      {"{}", true},
      {"[]", true},
      {"0", true},
      {"-12", true},
      {R"("")", true},
      {R"("a b")", true},
      {"123456789012345678", true},
      {R"({"a":1,"b":[true,false,null],"c":{"d":"e","f":[]}})", true},
      {ObjectOfKeys(64), true},
      // Not sure (the library may write these otherwise, or refuse them).
      {ObjectOfKeys(65), false},
      {R"({"a":1,"a":2})", false},
      {R"({"a":{"b":1,"b":1}})", false},
      {"-0", false},
      {"1.5", false},
      {"1e3", false},
      {"01", false},
      {"1234567890123456789", false},
      {" 1", false},
      {"1 ", false},
      {R"({"a": 1})", false},
      {R"("\u00e9")", false},
      {"\"\xc3\xa9\"", false},
      {R"("a\"b")", false},
      {"\"a\x7f\"", false},
      {"\"a\tb\"", false},
      {std::string(33, '[') + std::string(33, ']'), false},
      {std::string(32, '[') + std::string(32, ']'), true},
      {R"({"k":)", false},
      {"1 2", false},
      {"tru", false},
      {"nulls", false},
      {"[1,]", false},
      {"{,}", false},
      {R"({"a"})", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsCompactJson(c.text), c.compact);
    ExpectSoundAnswer(c.text);
  }
  // Every one-byte change and cut of a few compact texts.
  const std::string seeds[] = {
      R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})",
      R"([-10,0,"x",{},[[]],{"k":"v","l":-3}])",
      R"({"type":"t","data":{"n":12345678901234567}})",
  };
  const std::string bytes = "{}[]\":,\\ 0123456789.eE-+tfnaul\x80\xc3\x1f\x7f";
  for (const auto& seed : seeds) {
    ExpectSoundAnswer(seed);
    for (std::size_t i = 0; i < seed.size(); ++i) {
      ExpectSoundAnswer(seed.substr(0, i));
      ExpectSoundAnswer(seed.substr(0, i) + seed.substr(i + 1));
      for (char b : bytes) {
        std::string changed = seed;
        changed[i] = b;
        ExpectSoundAnswer(changed);
        ExpectSoundAnswer(seed.substr(0, i) + b + seed.substr(i));
      }
    }
  }
}

TEST(CompactJson, SplitsAnObjectIntoItsMembersInOrder) {
  std::vector<CompactMember> members;
  ASSERT_TRUE(SplitCompactObject(R"({"b":[1,{"x":2}],"a":"s","c":null})", members));
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "b");
  EXPECT_EQ(members[0].value, R"([1,{"x":2}])");
  EXPECT_EQ(members[1].key, "a");
  EXPECT_EQ(members[1].value, R"("s")");
  EXPECT_EQ(members[2].key, "c");
  EXPECT_EQ(members[2].value, "null");
  for (const char* text : {"[1]", "1", R"({"a": 1})", R"({"a":1,"a":2})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(SplitCompactObject(text, members));
    EXPECT_TRUE(members.empty());
  }
}

TEST(CompactJson, StringsAreWrittenAsTheLibraryWritesThem) {
  for (const std::string s : {"", "plain text", "q\"uote", "back\\slash", "tab\t", "\xc3\xa9", "bad \xff byte", "\x7f"}) {
    SCOPED_TRACE(s);
    std::string out = "x";
    AppendJsonString(out, s);
    EXPECT_EQ(out, "x" + base::DumpJson(base::OrderedJson(s)));
  }
}

// The pipe's envelope parse takes compact bodies where they lie; whatever
// the body, the result is the codec's.
TEST(ParseMessage, GivesTheCodecsResultForCompactAndOtherBodies) {
  const std::string bodies[] = {
      R"({"id":"1","type":"t","source":"s","target":"x","timestamp":"2026-12-26T19:00:00.5Z","data":{"a":[1,2]}})",
      R"({"id":"1","type":"t","source":"s","timestamp":"2026-12-26T19:00:00Z","data":"text"})",
      R"({"id":"1","type":"t","source":"s","timestamp":"2026-12-26T19:00:00+01:00","data":null})",
      R"({"data":{"z":1},"extra":{"k":[1]},"type":"t","target":null,"id":null})",
      R"({"id":"1", "type":"t","data":{"a": 1}})",
      R"({"id":"1","type":"t","data":{"a":1.50}})",
      R"({"id":"\u0031","type":"t"})",
      R"({"type":"a","type":"b"})",
      R"({"ID":"1","Type":"t"})",
      R"({"id":1,"type":"t"})",
      R"({"id":"1","timestamp":"yesterday"})",
      R"({"id":"1","timestamp":5})",
      R"({"id":"1","data":)",
      R"([1])",
      R"({})",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    auto got = ParseMessage(body);
    auto want = models::Decode<Message>(body);
    ASSERT_EQ(got.has_value(), want.has_value()) << (got ? want.error().message() : got.error().message());
    if (!got) continue;
    EXPECT_EQ(got->id, want->id);
    EXPECT_EQ(got->type, want->type);
    EXPECT_EQ(got->source, want->source);
    EXPECT_EQ(got->target, want->target);
    EXPECT_EQ(got->timestamp, want->timestamp);
    EXPECT_EQ(got->data.text(), want->data.text());
  }
}

}  // namespace
}  // namespace ipc
