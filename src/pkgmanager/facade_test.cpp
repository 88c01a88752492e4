// The package manager as the agent wires it: the seven providers running
// their scripts through the platform facade (real child processes, a fake
// `pwsh` on PATH that answers from fixtures), and the facade's cache.
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/path.h"
#include "bootstrap/bootstrap.h"
#include "platform/platform.h"
#include "providers/testing/fake_executor.h"
#include "providers/update_error.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace pkgmanager {
namespace {

using providers::testing::kFixtureDir;

// Answers each script by a text only it holds; records one word per run.
std::string FakePowerShell(const std::string& calls) {
  const std::string f = kFixtureDir;
  return "#!/bin/sh\n"
         "for a; do last=\"$a\"; done\n"
         "run() { echo \"$1\" >> '" + calls + "'; }\n"
         "case \"$last\" in\n"
         "  *Win32_QuickFixEngineering*) run hotfixes; cat '" + f + "/patches/qfe-object.json' ;;\n"
         "  *CurrentVersion\\\\Uninstall*) run programs; cat '" + f + "/programs/registry.txt' ;;\n"
         "  *Find-Module*) run module-updates; cat '" + f + "/wua/module-updates.txt' ;;\n"
         "  *Get-InstalledModule*) run modules; cat '" + f + "/psgallery/modules.txt' ;;\n"
         "  *'Get-WindowsUpdate -IgnoreReboot'*) run wu-list; cat '" + f + "/wua/session-list.txt' ;;\n"
         "  *) run other; echo 'this source is not here' >&2; exit 1 ;;\n"
         "esac\n";
}

class FacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    env_.Set("QUORVEL_DATA_ROOT", tmp_.Join("data-root"));
    env_.Set("QUORVEL_INSTALL_ROOT", tmp_.Join("install-root"));
    env_.Set("PATH", tmp_.Join("bin") + ":/usr/bin:/bin");
    ASSERT_TRUE(base::MakeDirs(tmp_.Join("bin")).has_value());
    ASSERT_TRUE(base::WriteFileAtomic(tmp_.Join("bin/pwsh"), FakePowerShell(calls_), 0755).has_value());
  }
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    std::string text = base::ReadFile(calls_).value_or("");
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      out.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }
  testsupport::TempDir tmp_{"pkgmanager_facade"};
  const std::string calls_ = tmp_.Join("calls");
  testsupport::ScopedEnv env_;
};

TEST_F(FacadeTest, ListingsRunThroughTheFacadeAndAreCached) {
  auto platform = std::make_shared<platform::WindowsPlatform>();
  auto manager = bootstrap::NewPackageManager(platform);
  platform->SetPackageManager(manager);
  auto ctx = base::Context::Background();

  // winget is not on PATH: not asked. The others list from their fixtures.
  auto packages = platform->GetPackages(ctx);
  ASSERT_TRUE(packages.ok()) << packages.error->message();
  ASSERT_EQ(packages.items.size(), 7u + 1u + 3u);  // programs, the hotfix, modules
  EXPECT_EQ(packages.items[0].name, "KB5034441");  // "patches" comes first in name order
  EXPECT_EQ(packages.items[1].name, "7-Zip 23.01 (x64)");
  EXPECT_EQ(packages.items.back().manager, "psgallery");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"hotfixes", "programs", "modules"}));
  // The second listing comes from the cache.
  EXPECT_EQ(platform->GetPackages(ctx).items, packages.items);
  EXPECT_EQ(Calls().size(), 3u);

  // Every download fails, the PSWindowsUpdate listing works: the rows come
  // with the download problem, and a partial answer is not cached.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto updates = platform->GetUpdates(ctx);
    ASSERT_EQ(updates.items.size(), 2u);
    EXPECT_EQ(updates.items[0].name, "Update for Windows (KB5001716)");
    EXPECT_EQ(updates.items[1].name, "Pester");
    ASSERT_FALSE(updates.ok());
    const auto* uc = updates.error->As<providers::UpdateCollectionError>();
    ASSERT_NE(uc, nullptr) << updates.error->message();
    EXPECT_EQ(uc->scan_error, "");
    EXPECT_NE(uc->download_error.find("this source is not here"), std::string::npos) << uc->download_error;
  }
  EXPECT_EQ(Calls().size(), 3u + 2u * 5u);  // three downloads, the listing, the module updates
}

}  // namespace
}  // namespace pkgmanager
