/*
 * Checks the program listing with a fake executor that answers by script text: which script runs,
 * when the second one takes over, what is logged and which error comes back. The date and
 * de-duplication helpers are also called directly. A script with no registered answer fails with
 * "no such command", which is how the tests make the fallback fail.
 */
#include "providers/programs/provider.h"

#include <gtest/gtest.h>

#include "providers/testing/fake_executor.h"

namespace programs {
namespace {

using providers::testing::Answer;
using providers::testing::FakeExecutor;
using providers::testing::Fixture;
using providers::testing::LogCapture;

std::vector<std::string> Names(const std::vector<models::Package>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name + " " + r.version);
  return out;
}

// The two Größenmesser spellings both stay: lower-casing turns SS into ss but leaves ß as it is,
// so their keys differ.
TEST(ProgramsTest, RegistryListingParsedAndDeduplicated) {
  auto exec = std::make_shared<FakeExecutor>();
  exec->On(kPrimaryScript, Answer::Ok(Fixture("programs/registry.txt")));
  Provider p(exec);
  EXPECT_EQ(p.Name(), "programs");
  EXPECT_TRUE(p.IsAvailable());
  auto rows = p.ListPackages(base::Context::Background());
  ASSERT_TRUE(rows) << rows.error().message();
  // Names equal but for letter case (also beyond ASCII) collapse into the
  // first; equal names with other versions stay; the empty name, "{}" and
  // the broken piece are skipped; keys are matched in any case.
  EXPECT_EQ(Names(*rows), (std::vector<std::string>{"7-Zip 23.01 (x64) 23.01", "Notepad++ (64-bit x64) 8.6",
                                                    "Python 3.12.1 (64-bit) 3.12.1150.0",
                                                    "Python 3.12.1 (64-bit) 3.12.1151.0", "Größenmesser 2.0",
                                                    "GRÖSSENMESSER 2.0", "lower-case keys 1"}));
  const models::Package& zip = (*rows)[0];
  EXPECT_EQ(zip.publisher, "Igor Pavlov");
  EXPECT_EQ(zip.package_id, "7-Zip");
  EXPECT_EQ(zip.manager, "registry");
  EXPECT_EQ(zip.install_date, "2024-01-15");
  EXPECT_FALSE(zip.on_hold);
  EXPECT_EQ((*rows)[4].manager, kDefaultSource);  // no Source
  EXPECT_EQ((*rows)[6].install_date, "1999-12-31");
  // Only the primary script ran, through PowerShell with its three switches.
  auto calls = exec->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, "pwsh");
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command", kPrimaryScript}));
  // This is the call form that also returns standard error, which ScriptError needs for its text.
  EXPECT_TRUE(calls[0].with_output);
}

TEST(ProgramsTest, FallbackListing) {
  const std::string wmi = Fixture("programs/wmi.txt");
  struct Case {
    const char* name;
    Answer primary;
    std::optional<Answer> fallback;  // unset: the fallback fails too
    std::vector<std::string> want;
    const char* want_error;  // nullptr: success
    // Only a failed primary run is warned about; one that ran and found nothing gives 0.
    int warnings;
  };
  // In the third case SplitRecords drops "{}" and ParseEntries drops the empty name, so the
  // primary counts as empty; the fallback's empty output then makes a successful empty list.
  const Case cases[] = {
      {"primary fails, fallback lists", Answer::Fail("registry unreadable"), Answer::Ok(wmi),
       {"Fallback Tool 1.0", "Other Tool 2.1"}, nullptr, 1},
      {"primary finds nothing", Answer::Ok("\r\n  \r\n"), Answer::Ok(wmi), {"Fallback Tool 1.0", "Other Tool 2.1"},
       nullptr, 0},
      {"primary only skipped pieces", Answer::Ok("{}<<QUORVEL-RECORD>>{\"Name\":\"\"}"), Answer::Ok(""), {}, nullptr,
       0},
      {"both fail", Answer::Fail("  registry unreadable \n"), std::nullopt, {},
       "registry listing failed: run programs script: run pwsh: exit status 1: registry unreadable; "
       "fallback listing failed: run programs script: no such command",
       1},
      {"primary empty, fallback fails", Answer::Ok(""), std::nullopt, {},
       "fallback listing failed: run programs script: no such command", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case and before the listing runs, so the warning count covers that case
    // alone.
    LogCapture log;
    ASSERT_TRUE(log.ok());
    auto exec = std::make_shared<FakeExecutor>();
    exec->On(kPrimaryScript, c.primary);
    if (c.fallback) exec->On(kFallbackScript, *c.fallback);
    Provider p(exec);
    auto rows = p.ListPackages(base::Context::Background());
    if (c.want_error) {
      ASSERT_FALSE(rows);
      EXPECT_EQ(rows.error().message(), c.want_error);
    } else {
      ASSERT_TRUE(rows) << rows.error().message();
      EXPECT_EQ(Names(*rows), c.want);
    }
    // Every case reaches both scripts, in this order: neither a failed nor an empty primary ends
    // the listing.
    EXPECT_EQ(exec->Keys(), (std::vector<std::string>{kPrimaryScript, kFallbackScript}));
    EXPECT_EQ(log.Count(logger::Level::kWarning), c.warnings) << log.Text();
    EXPECT_NE(log.Text().find("[INFO] programs: no rows from the registry listing; using the fallback"), std::string::npos) << log.Text();
  }
}

TEST(ProgramsTest, InstallDates) {
  // Eight bytes, all digits, are needed: 2024011 is one short and 2024011x has a letter. Each
  // full-width digit takes three bytes in UTF-8, so that text is 24 bytes long and already fails
  // on length.
  const std::pair<const char*, const char*> cases[] = {
      {"20240115", "2024-01-15"},  {"  20240115 \t", "2024-01-15"}, {"2024011", "2024011"},
      {"2024-01-15", "2024-01-15"}, {"2024/01/15", "2024/01/15"},   {"2024011x", "2024011x"},
      {" 15.01.2024 ", "15.01.2024"}, {"", ""},                     {"   ", ""},
      {"２０２４０１１５", "２０２４０１１５"},  // digits, but not ASCII ones
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(NormalizeInstallDate(in), want);
  }
}

TEST(ProgramsTest, Dedupe) {
  // package_id is not part of the key, so it shows which row of a group survived: "first" stands
  // for Tool and TOOL, "third" for 1.0A and 1.0a.
  std::vector<models::Package> rows = {
      {.name = "Tool", .version = "1.0", .package_id = "first"},
      {.name = "TOOL", .version = "1.0", .package_id = "second"},
      {.name = "Tool", .version = "1.0A", .package_id = "third"},
      {.name = "Tool", .version = "1.0a", .package_id = "fourth"},
      {.name = "Other", .version = "1.0", .package_id = "fifth"},
  };
  auto out = DedupePackages(rows);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].package_id, "first");
  EXPECT_EQ(out[1].package_id, "third");
  EXPECT_EQ(out[2].package_id, "fifth");
}

}  // namespace
}  // namespace programs
