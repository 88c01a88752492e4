/*
 * Tests the provider against a fake executor that answers kModuleScript with a prepared result, so
 * no PowerShell has to be present. One test follows a successful run from script output to
 * finished rows. The other walks a table of failing runs and checks how ListPackages divides them
 * between an empty list and an error.
 */
#include "providers/psgallery/provider.h"

#include <gtest/gtest.h>

#include "providers/testing/fake_executor.h"

namespace psgallery {
namespace {

using providers::testing::Answer;
using providers::testing::FakeExecutor;
using providers::testing::Fixture;
using providers::testing::LogCapture;

// The two Pester rows differ in section alone, which shows that the repository ends up there.
TEST(PSGalleryTest, ListsInstalledModules) {
  auto exec = std::make_shared<FakeExecutor>();
  exec->On(kModuleScript, Answer::Ok(Fixture("psgallery/modules.txt")));
  Provider p(exec);
  EXPECT_EQ(p.Name(), "psgallery");
  EXPECT_TRUE(p.IsAvailable());
  auto rows = p.ListPackages(base::Context::Background());
  ASSERT_TRUE(rows) << rows.error().message();
  // In the script's order, not de-duplicated.
  const std::vector<models::Package> want = {
      {.name = "PSWindowsUpdate", .version = "2.2.1.5", .manager = "psgallery", .section = "PSGallery"},
      {.name = "Pester", .version = "5.5.0", .manager = "psgallery", .section = "PSGallery"},
      {.name = "Pester", .version = "5.5.0", .manager = "psgallery", .section = "Internal"},
  };
  EXPECT_EQ(*rows, want);
}

// The "access denied" case names the cmdlet too, so it proves that the name alone does not count
// as missing tooling. Its expected text also shows the blanks and line break around standard error
// trimmed away.
TEST(PSGalleryTest, Failures) {
  struct Case {
    const char* name;
    Answer answer;
    const char* want_error;  // nullptr: an empty list
    int warnings;
  };
  const Case cases[] = {
      {"tooling missing (the script's notice)", Answer::Fail("the PowerShell module tooling is not installed\n"),
       nullptr, 1},
      {"tooling missing (unknown command)",
       Answer::Fail("Get-InstalledModule: The term 'Get-InstalledModule' is not recognized as a name of a cmdlet"),
       nullptr, 1},
      {"other failure", Answer::Fail("  Get-InstalledModule: access denied \n"),
       "run module script: run pwsh: exit status 1: Get-InstalledModule: access denied", 0},
      {"failure without standard error", Answer::Fail(""), "run module script: run pwsh: exit status 1", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case, so warnings of an earlier case are not counted.
    LogCapture log;
    auto exec = std::make_shared<FakeExecutor>();
    exec->On(kModuleScript, c.answer);
    auto rows = Provider(exec).ListPackages(base::Context::Background());
    if (c.want_error) {
      ASSERT_FALSE(rows);
      EXPECT_EQ(rows.error().message(), c.want_error);
    } else {
      ASSERT_TRUE(rows) << rows.error().message();
      EXPECT_TRUE(rows->empty());
    }
    EXPECT_EQ(log.Count(logger::Level::kWarning), c.warnings) << log.Text();
  }
}

}  // namespace
}  // namespace psgallery
