/*
 * Checks the row parsers, their text helpers and the policy-block functions against fixtures and
 * small tables of inputs. The parser tests start from script output and compare finished rows, so
 * they cover decoding and the helpers together. The table tests call a helper directly, which also
 * reaches inputs that the title filter would stop in a full parse.
 */
#include "providers/wua/rows.h"

#include <gtest/gtest.h>

#include "providers/testing/fake_executor.h"

namespace wua {
namespace {

using providers::testing::Fixture;

TEST(WindowsUpdateRowsTest, ParsesTheListingFixture) {
  auto rows = ParseUpdates(Fixture("wua/pswindowsupdate-list.txt"), "wua");
  // ASSERT ends the test here on a wrong count; EXPECT would go on and index past the end of the
  // rows.
  ASSERT_EQ(rows.size(), 5u);
  const models::Update want_first{
      .name = "2024-01 Cumulative Update for Windows 11 Version 23H2 for x64-based Systems (KB5034123)",
      .current_version = "",
      .update_version = "2024-01",
      .type = "security",
      .section = "Security Updates, Windows 11",
      .priority = "critical",
      .manager = "wua",
      .detection_method = "windows_update",
  };
  EXPECT_EQ(rows[0], want_first);
  EXPECT_EQ(rows[1].name, "Intel - System - 10.1.1.44");  // no KB: the title alone
  EXPECT_EQ(rows[1].update_version, "10.1.1.44");
  EXPECT_EQ(rows[1].type, "driver");
  EXPECT_EQ(rows[1].priority, "normal");
  EXPECT_EQ(rows[2].name, ".NET Framework 4.8.1 for Windows 11 (KB5033920)");  // the KB added
  EXPECT_EQ(rows[2].type, "feature");
  EXPECT_EQ(rows[2].priority, "important");
  EXPECT_EQ(rows[4].name, "Servicing Stack Update (KB5031000)");
  EXPECT_EQ(rows[4].type, "critical");
  EXPECT_EQ(rows[4].priority, "low");
  // The duplicate in other letter case collapses into the first.
  auto deduped = DedupeUpdates(rows);
  // Row 3 is the repeat. Rows 2 and 4 become neighbours, which shows that the first spelling is
  // kept and the order holds.
  ASSERT_EQ(deduped.size(), 4u);
  EXPECT_EQ(deduped[2].name, rows[2].name);
  EXPECT_EQ(deduped[3].name, rows[4].name);
  EXPECT_TRUE(ParseUpdates(" \r\n ", "wua").empty());
}

// A stray value in a field that is not reported never costs the row: Size
// is any JSON number, and the support address is read under the key the
// scripts print.
TEST(WindowsUpdateRowsTest, OddFieldsKeepTheRow) {
  // Stands between records as in the scripts' joined output, and has to equal the separator that
  // DecodeRecords splits on.
  const std::string sep = "<<QUORVEL-RECORD>>";
  // The sizes have an exponent, a fraction, a minus sign and even text, and record D has its keys
  // in lower case. None of this may drop a row.
  const std::string out =
      R"j({"Title":"A (KB1)","Size":1.5E8,"KB":"KB1","SupportUrl":"https://example.com/kb1"})j" + sep +
      R"j({"Title":"B (KB2)","Size":123456.75,"KB":"KB2"})j" + sep +
      R"j({"Title":"C (KB3)","Size":-1,"KB":"KB3","SupportUrl":null})j" + sep +
      R"j({"title":"D (KB4)","size":0,"kb":"KB4","severity":"Critical"})j" + sep +
      R"j({"Title":"E (KB5)","Size":"huge","IsDownloaded":"yes","Description":{"text":"x"}})j" + sep +
      R"j({"Title":"F (KB6)","KB":6})j";  // a number where the KB text belongs: that row is odd itself
  auto rows = ParseUpdates(out, "wua");
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r.name);
  // Only F is missing, as its numeric KB does not fit a text member; the records before it still
  // come back in order.
  EXPECT_EQ(names, (std::vector<std::string>{"A (KB1)", "B (KB2)", "C (KB3)", "D (KB4)", "E (KB5)"}));
  // Row 3 is D. Had its lower-case "severity" key been ignored, the priority would be "normal".
  EXPECT_EQ(rows[3].priority, "critical");
}

TEST(WindowsUpdateRowsTest, NameAndKB) {
  const std::string sep = "<<QUORVEL-RECORD>>";
  struct Case {
    std::string title, kb, want;
  };
  // The last case checks that an empty KB leaves no empty brackets behind the title.
  const Case cases[] = {
      {"Update (KB5001716)", "KB5001716", "Update (KB5001716)"},
      {"Update", "KB5001716", "Update (KB5001716)"},
      {"Update kb5001716", "KB5001716", "Update kb5001716 (KB5001716)"},  // the search is case-sensitive
      {"Update", "", "Update"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // The JSON is joined by hand, so titles and KBs in the table must need no escaping. The
    // manager differs from the "wua" of the other tests to show that the argument reaches the row.
    auto rows = ParseUpdates("{\"Title\":\"" + c.title + "\",\"KB\":\"" + c.kb + "\"}", "wua-wmi");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, c.want);
    EXPECT_EQ(rows[0].manager, "wua-wmi");
  }
}

TEST(WindowsUpdateRowsTest, SeverityTypeVersionAndExclusion) {
  // Three severities have a label of their own and the rest give "normal"; "severe" checks that a
  // similar word is not taken for one of them.
  const std::pair<const char*, const char*> severities[] = {
      {"Critical", "critical"}, {"CRITICAL", "critical"}, {"important", "important"}, {"Low", "low"},
      {"Moderate", "normal"},   {"Unspecified", "normal"}, {"unknown", "normal"},     {"", "normal"},
      {"severe", "normal"},
  };
  for (const auto& [in, want] : severities) {
    SCOPED_TRACE(in);
    EXPECT_EQ(NormalizeSeverity(in), want);
  }
  // "Updates, Security Updates" has its keyword in the second name, so the search must cover the
  // whole list. "Update Rollups" and empty text reach the default.
  const std::pair<const char*, const char*> types[] = {
      {"Security Updates", "security"}, {"Critical Updates", "critical"}, {"Definition Updates", "definition"},
      {"Drivers", "driver"},            {"Feature Packs", "feature"},     {"Upgrades", "upgrade"},
      {"Updates, Security Updates", "security"}, {"Update Rollups", "update"}, {"", "update"},
  };
  for (const auto& [in, want] : types) {
    SCOPED_TRACE(in);
    EXPECT_EQ(UpdateType(in), want);
  }
  // The titles go through the patterns in turn: bracketed version, month, feature release, dotted
  // number, then the default. The second also holds 23H2 and so fixes the precedence of the month.
  // ParseUpdates would exclude the first title, but the version helper does not look at that.
  const std::pair<const char*, const char*> versions[] = {
      {"Defender Antivirus - KB2267602 (Version 1.403.3135.0)", "1.403.3135.0"},
      {"2024-01 Cumulative Update for Windows 11 Version 23H2 (KB5034123)", "2024-01"},
      {"Feature update to Windows 11, version 23H2", "23H2"},
      {"Intel - System - 10.1.1.44", "10.1.1.44"},
      {"Update for Windows (KB5001716)", "latest"},
  };
  for (const auto& [in, want] : versions) {
    SCOPED_TRACE(in);
    EXPECT_EQ(VersionFromTitle(in), want);
  }
  const std::pair<const char*, bool> titles[] = {
      {"", true},
      {"   ", true},
      {"Security Intelligence Update for Defender Antivirus - KB2267602", true},
      {"Windows Malicious Software Removal Tool x64", true},
      {"2024-01 Cumulative Update Preview of Windows 11", true},
      {"2024-01 Cumulative Update for Windows 11", false},
  };
  for (const auto& [in, want] : titles) {
    SCOPED_TRACE(in);
    EXPECT_EQ(IsExcludedTitle(in), want);
  }
}

TEST(WindowsUpdateRowsTest, ModuleUpdates) {
  auto rows = ParseModuleUpdates(Fixture("wua/module-updates.txt"));
  ASSERT_EQ(rows.size(), 1u);
  const models::Update want{.name = "Pester",
                            .current_version = "5.5.0",
                            .update_version = "5.6.1",
                            .type = "module",
                            .section = "PSGallery",
                            .priority = "normal",
                            .manager = "psgallery",
                            .detection_method = "powershell_gallery"};
  EXPECT_EQ(rows[0], want);
}

TEST(WindowsUpdatePolicyTest, CleaningErrorRecords) {
  // Two cases go beyond stripping. A text made only of error-record fields keeps them instead of
  // becoming empty, and an access denial is replaced whole, including the words before it.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"  plain   text\r\n  on two lines  ", "plain text on two lines"},
      {"\x1b[31;1mGet-WindowsUpdate: \x1b[0mThe service is not running", "Get-WindowsUpdate: The service is not running"},
      {"try {\n  Search\n} catch {\n}\nAt char:5\n~~~~\nsomething failed", "Search something failed"},
      {"+ CategoryInfo : x\n+ FullyQualifiedErrorId : y", "+ CategoryInfo : x + FullyQualifiedErrorId : y"},
      {"the call failed: Access is denied.", "Windows Update refused access (0x80070005): the agent must run with "
                                             "administrative rights"},
      {Fixture("wua/session-stderr.txt"),
       "Exception calling \"Search\" with \"1\" argument(s): \"Exception from HRESULT: 0x8024402C\""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(CleanPSError(in), want);
  }
}

TEST(WindowsUpdatePolicyTest, RecognisingBlocks) {
  const base::Error typed = MakePolicyBlockedError({.phase = "download", .cause = "nothing that matches"});
  struct Case {
    const char* name;
    base::Error err;
    bool blocked;
  };
  // The markup case has its line break written as _x000D__x000A_, and the word before it must
  // still be found. The last two are ordinary failures: a missing module or a bare exit status
  // must not pass for a policy block.
  const Case cases[] = {
      {"a typed block", typed, true},
      {"a wrapped typed block", base::Error::Wrap(typed, "download"), true},
      {"execution policy", base::Error("cannot be loaded because running scripts is disabled on this system"), true},
      {"application control", base::Error("This program is blocked by group policy."), true},
      {"language mode", base::Error("Cannot invoke method. Method invocation is supported only on core types in "
                                    "this language mode. (ConstrainedLanguage)"),
       true},
      {"inside serialised markup", base::Error("<S S=\"Error\">AppLocker_x000D__x000A_</S>"), true},
      {"another failure", base::Error("run pwsh: exit status 1: the PSWindowsUpdate module is not installed"), false},
      {"exit status only", base::Error("run pwsh: exit status 1"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsPolicyBlocked(c.err), c.blocked);
  }
  EXPECT_FALSE(MatchesPolicyBlock(""));
  EXPECT_EQ(PolicyBlockCause(base::Error("  \n ")), kUnknownCause);
  EXPECT_EQ(PolicyBlockCause(base::Error(" a\r\nb ")), "a b");
}

TEST(WindowsUpdatePolicyTest, BlockedErrorTexts) {
  // Either part may be empty, and its space or colon then goes too. The parentheses round the
  // braces keep the preprocessor from splitting the macro argument at a comma between members.
  EXPECT_EQ((PolicyBlockedError{}).Text(), "PSWindowsUpdate blocked by policy");
  EXPECT_EQ((PolicyBlockedError{.phase = "download"}).Text(), "PSWindowsUpdate download blocked by policy");
  EXPECT_EQ((PolicyBlockedError{.cause = "why"}).Text(), "PSWindowsUpdate blocked by policy: why");
  EXPECT_EQ((PolicyBlockedError{.phase = "download", .cause = "why"}).Text(),
            "PSWindowsUpdate download blocked by policy: why");
  // Reading the cause back through As shows that the typed detail survives inside a base::Error.
  EXPECT_EQ(MakePolicyBlockedError({.phase = "download", .cause = "why"}).As<PolicyBlockedError>()->cause, "why");
}

}  // namespace
}  // namespace wua
