/*
 * Checks how winget's printed tables become package rows and pin sets, without running winget. The
 * provider tests give a fake executor one answer per command line, run the provider, and compare
 * the rows or the error text. The parser tests pass table text straight to ParseTable and
 * ParsePinTable. An answer has to be registered before the call that needs it, because a command
 * without one fails.
 */
#include "providers/winget/provider.h"

#include <gtest/gtest.h>

#include "providers/testing/fake_executor.h"

namespace winget {
namespace {

using providers::testing::Answer;
using providers::testing::FakeExecutor;
using providers::testing::Fixture;

// The fake finds an answer by the whole command line, so a changed argument or argument order in
// the provider misses these keys.
const std::string kListKey = "winget list --source winget --accept-source-agreements";
const std::string kPinKey = "winget pin list";

struct Row {
  std::string name, id, version;
  bool on_hold;
  friend bool operator==(const Row&, const Row&) = default;
};
// GoogleTest prints rows through this operator when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << "{" << r.name << " | " << r.id << " | " << r.version << (r.on_hold ? " | held" : "") << "}";
}

std::vector<Row> Rows(const std::vector<models::Package>& pkgs) {
  std::vector<Row> out;
  for (const auto& p : pkgs) {
    // Row has no manager field, so the manager is checked here; EXPECT lets the remaining rows
    // still be converted.
    EXPECT_EQ(p.manager, "winget");
    out.push_back({p.name, p.package_id, p.version, p.on_hold});
  }
  return out;
}

// The listing of the fixture: columns found in display columns, so wide
// and fullwidth characters and the "…" of cut names shift nothing; the
// progress residue before the header is gone; ARP entries, unknown
// versions and short lines are dropped; pinned packages are on hold.
TEST(WingetTest, ListsTheTableWithPins) {
  auto exec = std::make_shared<FakeExecutor>();
  exec->On(kListKey, Answer::Ok(Fixture("winget/list.txt")));
  exec->On(kPinKey, Answer::Ok(Fixture("winget/pin-list.txt")));
  Provider p(exec);
  auto rows = p.ListPackages(base::Context::Background());
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(Rows(*rows), (std::vector<Row>{
                             {"7-Zip 23.01 (x64)", "7zip.7zip", "23.01", false},
                             {"微信", "Tencent.WeChat", "3.9.8.25", true},
                             {"Microsoft Visual Studio Code (User) – …", "Microsoft.VisualStudioCode", "1.85.1", false},
                             {"カカオトーク メッセンジャー デスクトッ…", "Kakao.KakaoTalk", "4.0.1", false},
                             {"Notepad++ (64-bit x64)", "Notepad++.Notepad++", "8.6", true},
                             {"Ｆｕｌｌｗｉｄｔｈ　Ｅｄｉｔｏｒ", "Vendor.FullwidthEditor", "2.0.0", false},
                         }));
  // The listing runs first and the pin command second, once each.
  EXPECT_EQ(exec->Keys(), (std::vector<std::string>{kListKey, kPinKey}));
}

TEST(WingetTest, FailingPinCommandHoldsNothing) {
  auto exec = std::make_shared<FakeExecutor>();
  exec->On(kListKey, Answer::Ok(Fixture("winget/list.txt")));
  exec->On(kPinKey, Answer::Fail("", "run winget: exit status 1"));
  auto rows = Provider(exec).ListPackages(base::Context::Background());
  ASSERT_TRUE(rows) << rows.error().message();
  // The fixture that gave six rows with pins still gives six here: a failed pin command costs the
  // hold marks, never the rows.
  ASSERT_EQ(rows->size(), 6u);
  for (const auto& r : *rows) EXPECT_FALSE(r.on_hold) << r.name;
}

TEST(WingetTest, FailingListIsTheErrorWithStandardError) {
  auto exec = std::make_shared<FakeExecutor>();
  // The pin command needs no answer, since the error expected below is that of the listing. Its
  // standard error is appended as it came, with the final line break.
  exec->On(kListKey, Answer::Fail("Failed when searching source: winget\n", "run winget: exit status 2"));
  auto rows = Provider(exec).ListPackages(base::Context::Background());
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message(),
            "run winget list: run winget: exit status 2; standard error: Failed when searching source: winget\n");
}

TEST(WingetTest, TableEdges) {
  struct Case {
    const char* name;
    std::string out;
    std::vector<Row> want;
  };
  // Column positions decide these results. With "Name   Id       Version" the version starts at
  // column 16 counted from 0, so rows of 15 and 16 columns are dropped and the 17-column row
  // yields "2". In the case with Available, that title starts at column 26, exactly where "1.1"
  // begins, so the version is cut to "1.0".
  const Case cases[] = {
      {"no header", "7zip.7zip 23.01\nsomething else\n", {}},
      {"empty", "", {}},
      {"version is the last column: the rest of the line is the version",
       "Name   Id       Version\n"
       "-----------------------\n"
       "Tool   Ven.Tool 1.0  extra text  \n",
       {{"Tool", "Ven.Tool", "1.0  extra text", false}}},
      {"a further column ends the version",
       "Name   Id       Version   Available\n"
       "Tool   Ven.Tool 1.0       1.1\n",
       {{"Tool", "Ven.Tool", "1.0", false}}},
      {"a row not longer than the version position",
       "Name   Id       Version\n"
       "Tool   Ven.Tool\n"
       "Tool   Ven.Tool \n"
       "Tool   Ven.Tool 2\n",
       {{"Tool", "Ven.Tool", "2", false}}},
      {"rule lines anywhere",
       "-----\n"
       "Name   Id       Version\n"
       "-----------------------\n"
       "Tool   Ven.Tool 1.0\n"
       "---------------------------\n",
       {{"Tool", "Ven.Tool", "1.0", false}}},
      {"a later header replaces the columns",
       "Name   Id       Version\n"
       "Tool   Ven.Tool 1.0\n"
       "Name       Id         Version\n"
       "Other app  Ven.Other  2.0\n",
       {{"Tool", "Ven.Tool", "1.0", false}, {"Other app", "Ven.Other", "2.0", false}}},
      {"titles out of order are no header",
       "Id       Name   Version\n"
       "Ven.Tool Tool   1.0\n",
       {}},
      {"a wide character across a column start stays whole",
       "Name Id       Version\n"
       "Tool工V.T     1.0\n",  // 工 takes columns 4 and 5, across the start of Id
       {{"Tool工", "V.T", "1.0", false}}},
      {"bytes that are not UTF-8 take one column each",
       "Name Id    Version\n"
       "T\xff\xfe  V.T   1.0\n",
       {{"T\xff\xfe", "V.T", "1.0", false}}},
      {"carriage-return residue on every line",
       "\r  - \r  \\ \rName   Id       Version\r\n"
       "\r  | \rTool   Ven.Tool 1.0\r\n",
       {{"Tool", "Ven.Tool", "1.0", false}}},
  };
  for (const auto& c : cases) {
    // Names the failing case in the report, as the loop runs them all in one test.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Rows(ParseTable(c.out)), c.want);
  }
}

TEST(WingetTest, PinTable) {
  EXPECT_EQ(ParsePinTable(Fixture("winget/pin-list.txt")),
            (std::set<std::string>{"Tencent.WeChat", "Notepad++.Notepad++"}));
  EXPECT_TRUE(ParsePinTable("Tencent.WeChat 1.0\n").empty());  // lines before a header are ignored
  EXPECT_TRUE(ParsePinTable("").empty());
}

TEST(WingetTest, AvailabilityProbeIsBounded) {
  auto exec = std::make_shared<FakeExecutor>();
  // No answer for the probe is registered yet, so the first call reports false. The same object
  // reports true once the answer exists, and two recorded calls show that the result is not
  // cached.
  Provider absent(exec, {.probe_timeout = std::chrono::milliseconds(50)});
  EXPECT_FALSE(absent.IsAvailable());
  exec->On("which winget", Answer::Ok("/usr/bin/winget\n"));
  EXPECT_TRUE(absent.IsAvailable());
  auto calls = exec->Calls();
  ASSERT_EQ(calls.size(), 2u);
  // The probe needs just the exit status, so it runs without collecting output, and it carries a
  // deadline taken from the options.
  EXPECT_FALSE(calls[0].with_output);
  EXPECT_TRUE(calls[0].had_deadline);
  // A provider without an executor reports itself unavailable instead of crashing.
  EXPECT_FALSE(Provider(nullptr).IsAvailable());
}

}  // namespace
}  // namespace winget
