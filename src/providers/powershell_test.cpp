/*
 * Exercises the shared script helpers: cutting and decoding output, lower-casing and keys, running
 * a script and wording its failure, and building script text. The run tests use a fake executor
 * that answers by script text and records its calls, so both the command line and the resulting
 * error can be compared exactly. No PowerShell is started.
 */
#include "providers/powershell.h"

#include <gtest/gtest.h>

#include "models/package.h"

#include "providers/testing/fake_executor.h"
#include "providers/update_error.h"

namespace providers {
namespace {

using testing::Answer;
using testing::FakeExecutor;

std::vector<std::string> Pieces(std::string_view out) {
  std::vector<std::string> v;
  for (auto p : SplitRecords(out)) v.emplace_back(p);
  return v;
}

// In the case with empty pieces, five separators make six pieces: three empty, two that are "{}"
// once trimmed, and one record that remains.
TEST(ScriptOutputTest, RecordSeparatedPieces) {
  const std::string s(kRecordSeparator);
  struct Case {
    const char* name;
    std::string out;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"blank", " \r\n\t", {}},
      {"one", R"( {"a":1} )", {R"({"a":1})"}},
      {"separated, trimmed", "{\"a\":1}\r\n" + s + "\r\n {\"b\":2}\n", {R"({"a":1})", R"({"b":2})"}},
      {"empty pieces and {}", s + s + "{}" + s + " {} " + s + "{\"c\":3}" + s, {R"({"c":3})"}},
      {"other text stays a piece", "not json" + s + "{}", {"not json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Pieces(c.out), c.want);
  }
  // Undecodable pieces are skipped; keys in any letter case.
  auto rows = DecodeRecords<models::Package>(R"({"NAME":"a","Version":"1"})" + s + "oops" + s +
                                             R"({"name":["wrong type"]})" + s + R"({"name":"b"})");
  // Two of the four pieces survive: "oops" is not JSON, and an array does not decode as a name.
  // The last record has no version and is still kept.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "a");
  EXPECT_EQ(rows[0].version, "1");
  EXPECT_EQ(rows[1].name, "b");
}

TEST(ScriptOutputTest, LowerTextAndKeys) {
  // The last Σ becomes σ, not the final form ς, because each letter is mapped without looking at
  // its neighbours.
  EXPECT_EQ(LowerText("Größenmesser ÄÖÜ ΣΑΣ Notepad++"), "größenmesser äöü σασ notepad++");
  // The literal is split because C would otherwise be read as a further digit of the \xff escape.
  EXPECT_EQ(LowerText("AB\xff" "CD"), "ab\xff" "cd");  // a byte that is not UTF-8 stays
  EXPECT_EQ(LowerText(""), "");
  EXPECT_EQ(DedupeKey("Tool X", "1.0A"), "tool x|1.0a");
  EXPECT_EQ(DedupeKey("ÉDITEUR", "V2"), DedupeKey("éditeur", "v2"));
}

TEST(ScriptRunTest, RunsPowerShellAndReportsStandardError) {
  auto exec = std::make_shared<FakeExecutor>();
  exec->On("Get-Thing", Answer::Ok("out"));
  exec->On("Get-Broken", Answer::Fail("  \n Get-Broken: it broke \r\n"));
  exec->On("Get-Blank", Answer::Fail(" \n "));
  exec->On("Get-Huge", Answer::Fail(std::string(100000, 'e')));

  auto ok = RunScript(exec.get(), base::Context::Background(), "Get-Thing");
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.out, "out");
  auto calls = exec->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, "pwsh");
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command", "Get-Thing"}));

  auto broken = RunScript(exec.get(), base::Context::Background(), "Get-Broken");
  ASSERT_FALSE(broken.ok());
  base::Error e = ScriptError(broken);
  EXPECT_EQ(e.message(), "run pwsh: exit status 1: Get-Broken: it broke");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "run pwsh: exit status 1");

  // Blank standard error adds nothing to the message, not even the colon.
  EXPECT_EQ(ScriptError(RunScript(exec.get(), base::Context::Background(), "Get-Blank")).message(),
            "run pwsh: exit status 1");
  const std::string huge = ScriptError(RunScript(exec.get(), base::Context::Background(), "Get-Huge")).message();
  // The 100000 bytes are cut to 16384; the 25 bytes before them do not count towards the limit.
  EXPECT_EQ(huge.size(), std::string("run pwsh: exit status 1: ").size() + kMaxScriptErrorText);

  auto none = RunScript(nullptr, base::Context::Background(), "Get-Thing");
  EXPECT_FALSE(none.ok());
}

TEST(ScriptTextTest, PrologueAndPlaceholders) {
  const std::string p = ScriptPrologue();
  // This must be the text SplitRecords looks for, or a whole listing would arrive as one piece.
  EXPECT_NE(p.find("$sep = '" + std::string(kRecordSeparator) + "'"), std::string::npos);
  EXPECT_NE(p.find("$ErrorActionPreference = 'Stop'"), std::string::npos);
  EXPECT_EQ(FillPlaceholder("a %X% b", "%X%", "value"), "a value b");
  EXPECT_EQ(FillPlaceholder("a b", "%X%", "value"), "a b");
}

}  // namespace
}  // namespace providers
