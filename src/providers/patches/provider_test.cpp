/*
 * Checks the hotfix listing from two sides: whole listings through a Provider whose fake executor
 * answers the hotfix script with prepared text, and the parsing helpers called directly with
 * tables of input and expected result. A failed run must come back as an error, while output that
 * cannot be read gives an empty list.
 */
#include "providers/patches/provider.h"

#include <gtest/gtest.h>

#include "providers/testing/fake_executor.h"

namespace patches {
namespace {

using providers::testing::Answer;
using providers::testing::FakeExecutor;
using providers::testing::Fixture;

// Reduces a row to its number and date, so that one comparison covers both values and the order of
// the rows.
std::vector<std::string> Rows(const std::vector<models::Package>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.package_id + " " + r.install_date);
  return out;
}

TEST(PatchesTest, ListsHotfixesElementByElement) {
  auto exec = std::make_shared<FakeExecutor>();
  exec->On(kHotfixScript, Answer::Ok(Fixture("patches/qfe-array.json")));
  Provider p(exec);
  EXPECT_EQ(p.Name(), "patches");
  EXPECT_TRUE(p.IsAvailable());
  auto rows = p.ListPackages(base::Context::Background());
  ASSERT_TRUE(rows) << rows.error().message();
  // The odd elements (a string, a number, null, a number where text
  // belongs) cost only themselves; records without a number are dropped.
  EXPECT_EQ(Rows(*rows), (std::vector<std::string>{
                             "KB5034441 2024-01-09",
                             "KB5033372 2023-12-13",
                             "KB5032007 2023-11-20",
                             "KB5031356 2023-10-01",  // "KB" alone: the caption's number
                             "KB5030219 2023-09-12",  // a letter after the digits: the description's
                             "KB5029709 sometime",    // no KB marker: a bare number in the description
                             "KB5027397 2/30/2023",   // not a date: kept as written
                         }));
  // The number fills both name and version, and manager is the provider's own name.
  const models::Package& first = (*rows)[0];
  EXPECT_EQ(first.name, "KB5034441");
  EXPECT_EQ(first.version, "KB5034441");
  EXPECT_EQ(first.manager, "patches");
  EXPECT_EQ(first.status, "installed");
  EXPECT_EQ(first.section, "hotfix");
  EXPECT_FALSE(first.on_hold);
}

// ParseHotfixes returns a plain vector, so unreadable output can show only as no rows; it has no
// way to report an error.
TEST(PatchesTest, OutputShapes) {
  struct Case {
    const char* name;
    std::string out;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"one object", Fixture("patches/qfe-object.json"), {"KB5034441 2024-01-09"}},
      {"empty", " \r\n", {}},
      {"null", "null\r\n", {}},
      {"empty array", "[]", {}},
      {"not JSON", "Get-CimInstance : Access denied", {}},
      {"an object that does not decode", R"({"HotFixID": ["KB1"]})", {}},
      {"an array of nulls", "[null, null]", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Rows(ParseHotfixes(c.out)), c.want);
  }
}

TEST(PatchesTest, ScriptFailureIsTheError) {
  auto exec = std::make_shared<FakeExecutor>();
  // The blank space around the text is trimmed before it joins the message, which reads from the
  // outside in: the provider's step, the run's error, then standard error.
  exec->On(kHotfixScript, Answer::Fail("\n  Get-CimInstance : Invalid class  \n"));
  Provider p(exec);
  auto rows = p.ListPackages(base::Context::Background());
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message(), "run hotfix script: run pwsh: exit status 1: Get-CimInstance : Invalid class");
}

TEST(PatchesTest, KnowledgeBaseNumbers) {
  // NormalizeKB judges the whole text: "kb 5034441" is refused for its inner space, though
  // KBFromText accepts such a gap inside a sentence.
  const std::pair<const char*, const char*> normalize[] = {
      {"KB5034441", "KB5034441"}, {"  kb5034441 ", "KB5034441"}, {"5034441", "KB5034441"},
      {"KB", ""},                 {"KB5034441a", ""},            {"kb 5034441", ""},
      {"", ""},                   {"File 1", ""},                {"Q123456", ""},
  };
  for (const auto& [in, want] : normalize) {
    SCOPED_TRACE(in);
    EXPECT_EQ(NormalizeKB(in), want);
  }
  // A marker may be joined to its digits by a space, a hyphen or "id=". Without a marker the
  // length decides: the seven digits of 5029709 count, the five of 22631 do not.
  const std::pair<const char*, const char*> from_text[] = {
      {"http://support.microsoft.com/?kbid=5034441", "KB5034441"},
      {"Security update KB 5033372 for the system", "KB5033372"},
      {"see kb-5032007", "KB5032007"},
      {"Servicing stack 5029709", "KB5029709"},
      {"build 22631 of the system", ""},  // five digits: not a number of this kind
      {"no number", ""},
      {"", ""},
  };
  for (const auto& [in, want] : from_text) {
    SCOPED_TRACE(in);
    EXPECT_EQ(KBFromText(in), want);
  }
}

TEST(PatchesTest, Dates) {
  // Slashed dates are read month first, so 13/1/2024 has no valid month and stays as written
  // instead of being swapped. The day is checked against the year: 2/29 passes in 2024, a leap
  // year, and not in 2023. A space between date and time is not one of the layouts.
  const std::pair<const char*, const char*> cases[] = {
      {"1/9/2024", "2024-01-09"},
      {"12/13/2023", "2023-12-13"},
      {" 01/09/2024 ", "2024-01-09"},
      {"2023-11-20T00:00:00", "2023-11-20"},
      {"2023-11-20T10:11:12.5+01:00", "2023-11-20"},
      {"2023-11-20T10:11:12Z", "2023-11-20"},
      {"2023-11-20", "2023-11-20"},
      {"20231001", "2023-10-01"},
      {"2/29/2024", "2024-02-29"},
      {"2/29/2023", "2/29/2023"},
      {"13/1/2024", "13/1/2024"},
      {"2023-11-20 10:11", "2023-11-20 10:11"},
      {"01d2b3c4e5f60000", "01d2b3c4e5f60000"},
      {"", ""},
      {"  ", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(NormalizeDate(in), want);
  }
}

}  // namespace
}  // namespace patches
