// The bootstrap over the fixture identity trees, and the package manager
// over providers whose answers the test sets.
#include "bootstrap/bootstrap.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkgmanager/pkgmanager.h"
#include "providers/registry.h"

namespace {

// Builds a platform whose identity files come from one fixture directory. The BIOS UUID tool
// points at a path that does not exist, so the tool cannot supply the UUID of the machine the
// tests run on.
std::shared_ptr<platform::WindowsPlatform> PlatformOver(const std::string& fixture) {
  platform::PlatformOptions o;
  o.sysfs_root = std::string(QUORVEL_SOURCE_DIR) + "/tests/fixtures/sysfs/" + fixture;
  o.bios_uuid_tool = {"/nonexistent/bios-uuid-tool"};
  return std::make_shared<platform::WindowsPlatform>(o);
}

TEST(Bootstrap, BuildsIdentityClientAndPackageManager) {
  auto plat = PlatformOver("dev");
  auto deps = bootstrap::New({.platform = plat,
                              .version = "1.0",
                              .build_id = "b",
                              .base_url = "https://127.0.0.1:9",
                              .api_key = "k",
                              .enable_packages = true});
  ASSERT_TRUE(deps) << deps.error().message();
  EXPECT_EQ(deps->platform, plat);
  // The platform is asked a second time, so this also needs GetUUID to give the same answer on
  // each of the two calls.
  EXPECT_EQ(deps->uuid, *plat->GetUUID(base::Context::Background()));
  EXPECT_EQ(deps->bios_uuid, "5d3b1f0a-8c2e-4b7a-9e61-0f3c2a1b4d5e");
  ASSERT_NE(deps->client, nullptr);
  // The agent UUID has to be known before the client is built, because it goes into the client's
  // user agent.
  EXPECT_NE(deps->client->UserAgent().find(deps->uuid), std::string::npos);
  ASSERT_NE(deps->pkg_manager, nullptr);

  const auto& reg = deps->pkg_manager->Registry();
  // The comparison is exact and in name order, so a provider added, dropped or renamed in
  // RegisterProviders needs the same change here.
  EXPECT_EQ(reg.Names(),
            (std::vector<std::string>{"exe", "msiexec", "patches", "programs", "psgallery", "winget", "wua"}));
  for (const auto& name : reg.Names()) {
    ASSERT_NE(reg.Get(name), nullptr) << name;
    EXPECT_EQ(reg.Get(name)->Name(), name);
  }
  // Without PowerShell on this machine every script-backed source fails
  // cleanly, each under its own name; winget is not found, so not asked.
  auto packages = deps->pkg_manager->ListPackages(base::Context::Background());
  EXPECT_TRUE(packages.items.empty());
  ASSERT_TRUE(packages.error);
  // Failures are joined one to a line as "name: reason". The newline put in front lets the first
  // line match the same "\nname: " pattern as the later ones, and keeps a name inside some reason
  // from matching.
  const std::string text = "\n" + packages.error->message();
  for (const char* name : {"patches", "programs", "psgallery"}) {
    EXPECT_NE(text.find(std::string("\n") + name + ": "), std::string::npos) << name << ": " << text;
  }
  EXPECT_EQ(text.find("\nwinget: "), std::string::npos) << text;
}

TEST(Bootstrap, ThePackageManagerHandedToThePlatformDoesNotKeepItAlive) {
  // Handing the manager to the platform would close a ring if the providers held the platform
  // strongly: platform, manager, registry, provider, platform. The weak pointer outlives the block
  // and shows whether the platform was really destroyed.
  std::weak_ptr<platform::WindowsPlatform> weak;
  {
    auto plat = PlatformOver("dev");
    weak = plat;
    // The empty address and key leave the client out but are no error. The package manager is
    // still built, since this entry always turns packages on.
    auto deps = bootstrap::NewForAgent(plat, "1", "b", "", "", "", false);
    ASSERT_TRUE(deps) << deps.error().message();
    ASSERT_NE(deps->pkg_manager, nullptr);
    plat->SetPackageManager(deps->pkg_manager);
  }
  EXPECT_TRUE(weak.expired());
}

TEST(Bootstrap, PresetUUIDSkipsThePlatformQuery) {
  // The fixture has no BIOS UUID: asking the platform for the agent UUID would fail.
  auto deps = bootstrap::New({.platform = PlatformOver("empty"), .uuid = "preset-uuid", .base_url = "https://a"});
  ASSERT_TRUE(deps) << deps.error().message();
  EXPECT_EQ(deps->uuid, "preset-uuid");
  EXPECT_EQ(deps->bios_uuid, "");
  // No key: no client, and no error.
  EXPECT_EQ(deps->client, nullptr);
  EXPECT_EQ(deps->pkg_manager, nullptr);
}

TEST(Bootstrap, FailsWithoutAnAgentUUID) {
  // Address and key are both given and the UUID is not preset, so the platform must be asked. The
  // previous test uses the same fixture and succeeds only because of its preset UUID.
  auto deps = bootstrap::NewForAgent(PlatformOver("empty"), "1", "b", "https://a", "k", "", false);
  ASSERT_FALSE(deps);
  EXPECT_NE(deps.error().message().find("agent UUID"), std::string::npos);
}

// A provider with a fixed availability and a fixed answer, either rows or an error.
class ScriptedProvider final : public providers::PackageProvider, public providers::Queryable {
 public:
  ScriptedProvider(std::string name, bool available, base::Result<std::vector<models::Package>> rows)
      : name_(std::move(name)), available_(available), rows_(std::move(rows)) {}
  bool IsAvailable() override { return available_; }
  std::string Name() const override { return name_; }
  base::Result<std::vector<models::Package>> ListPackages(const base::Context&) override {
    // Counted before the answer is returned, so a call that yields an error counts as well.
    asked++;
    return rows_;
  }
  int asked = 0;

 private:
  std::string name_;
  bool available_;
  base::Result<std::vector<models::Package>> rows_;
};

// Available but not Queryable: the manager has to pass over it when listing, without reporting a
// failure for it. Its name sorts between "a" and "b".
class NameOnly final : public providers::PackageProvider {
 public:
  bool IsAvailable() override { return true; }
  std::string Name() const override { return "aaa-lists-nothing"; }
};

TEST(PackageManager, ListsAvailableProvidersInNameOrderAndJoinsFailures) {
  auto reg = std::make_shared<providers::Registry>();
  auto b = std::make_shared<ScriptedProvider>("b", true, std::vector<models::Package>{{.name = "b1"}, {.name = "b2"}});
  auto a = std::make_shared<ScriptedProvider>("a", true, base::Fail("broken"));
  auto c = std::make_shared<ScriptedProvider>("c", true, std::vector<models::Package>{{.name = "c1"}});
  auto d = std::make_shared<ScriptedProvider>("d", false, base::Fail("never asked"));
  auto e = std::make_shared<ScriptedProvider>("e", true, base::Fail("also broken"));
  // Registered out of order, b before a, so the sorted results below cannot come from the order of
  // registration.
  for (auto p : {b, a, c, d, e}) reg->Register(p);
  reg->Register(std::make_shared<NameOnly>());

  std::vector<std::string> available;
  for (const auto& p : reg->Available()) available.push_back(p->Name());
  EXPECT_EQ(available, (std::vector<std::string>{"a", "aaa-lists-nothing", "b", "c", "e"}));

  pkgmanager::PackageManager pm(reg);
  auto list = pm.ListPackages(base::Context::Background());
  std::vector<std::string> names;
  for (const auto& p : list.items) names.push_back(p.name);
  // The rows of b and c are kept although a and e fail: one broken provider does not cost the
  // others their results.
  EXPECT_EQ(names, (std::vector<std::string>{"b1", "b2", "c1"}));
  ASSERT_TRUE(list.error);
  EXPECT_EQ(list.error->message(), "a: broken\ne: also broken");
  // d is unavailable, so its error must be missing from the joined text because it was not asked,
  // not because the error was dropped.
  EXPECT_EQ(d->asked, 0);

  // No update lister among them: an empty list and no error.
  auto updates = pm.ListUpdates(base::Context::Background());
  EXPECT_TRUE(updates.items.empty());
  EXPECT_FALSE(updates.error);
}

// An error means that some provider failed, not that nothing was found, so two empty answers give
// an empty list and no error.
TEST(PackageManager, AllSucceedingGivesNoErrorEvenWhenEmpty) {
  auto reg = std::make_shared<providers::Registry>();
  reg->Register(std::make_shared<ScriptedProvider>("x", true, std::vector<models::Package>{}));
  reg->Register(std::make_shared<ScriptedProvider>("y", true, std::vector<models::Package>{}));
  pkgmanager::PackageManager pm(reg);
  auto list = pm.ListPackages(base::Context::Background());
  EXPECT_TRUE(list.items.empty());
  EXPECT_FALSE(list.error);
}

}  // namespace
