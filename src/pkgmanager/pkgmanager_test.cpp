/*
 * Runs PackageManager against registries built by hand and checks which rows come back and how
 * provider failures are joined. FakeProvider supplies fixed answers for both listings, so a test
 * sets its fields, registers it and compares the returned names and error text. The last test
 * swaps the fakes for the real wua::Provider on top of a scripted FakeExecutor, covering the path
 * from client output to the kept rows and the typed error.
 */
#include "pkgmanager/pkgmanager.h"

#include <gtest/gtest.h>

#include "providers/exe/provider.h"
#include "providers/msiexec/provider.h"
#include "providers/testing/fake_executor.h"
#include "providers/update_error.h"
#include "providers/wua/provider.h"

namespace pkgmanager {
namespace {

using providers::testing::Answer;
using providers::testing::FakeExecutor;
using providers::testing::Fixture;

// A provider that lists packages, updates or both from fixed answers.
class FakeProvider final : public providers::PackageProvider, public providers::Queryable,
                           public providers::UpdateLister {
 public:
  // A provider built with available set to false stays registered but must not be asked, which the
  // package_calls counter lets a test confirm.
  FakeProvider(std::string name, bool available = true) : name_(std::move(name)), available_(available) {}
  bool IsAvailable() override { return available_; }
  std::string Name() const override { return name_; }
  // An error set in package_error wins over packages, since a base::Result holds either rows or an
  // error. The call is counted before that choice, so failed calls count too.
  base::Result<std::vector<models::Package>> ListPackages(const base::Context&) override {
    ++package_calls;
    if (package_error) return base::Fail(*package_error);
    return packages;
  }
  // Unlike ListPackages, this can hand back rows and an error in one answer, which is what the
  // failed-download cases need.
  providers::PartialList<models::Update> ListUpdates(const base::Context&) override {
    ++update_calls;
    return updates;
  }
  std::vector<models::Package> packages;
  std::optional<base::Error> package_error;
  providers::PartialList<models::Update> updates;
  int package_calls = 0, update_calls = 0;

 private:
  std::string name_;
  bool available_;
};

// Reduces rows to their names so that expectations can be written as plain string lists; the order
// is kept and therefore checked as well.
std::vector<std::string> Names(const std::vector<models::Package>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name);
  return out;
}
std::vector<std::string> Names(const std::vector<models::Update>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name);
  return out;
}

// Walks one manager through two failures, one failure and none. The registry shares the provider
// objects with the test, so changing a, b or c between calls changes what the next listing
// returns.
TEST(PackageManagerTest, PackagesOfTheWorkingProvidersWithTheFirstFailure) {
  auto reg = std::make_shared<providers::Registry>();
  auto a = std::make_shared<FakeProvider>("a");
  auto b = std::make_shared<FakeProvider>("b");
  auto c = std::make_shared<FakeProvider>("c");
  // The name sorts before "a", so this provider would come first if it were asked at all.
  auto off = std::make_shared<FakeProvider>("0-off", false);
  a->package_error = base::Error("registry unreadable");
  b->packages = {{.name = "b1"}, {.name = "b2"}};
  c->package_error = base::Error("tool missing");
  off->packages = {{.name = "never"}};
  // Registered out of order on purpose: the expected text puts a before c, which holds only if
  // providers are asked by name and not by registration.
  for (auto p : {c, a, b, off}) reg->Register(p);
  // The installer providers get a null executor, as the expected rows and errors contain nothing
  // from them.
  reg->Register(std::make_shared<exe::Provider>(nullptr));
  reg->Register(std::make_shared<msiexec::Provider>(nullptr));
  PackageManager m(reg);

  auto got = m.ListPackages(base::Context::Background());
  EXPECT_EQ(Names(got.items), (std::vector<std::string>{"b1", "b2"}));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error->message(), "a: registry unreadable\nc: tool missing");
  // With two failures the joined text is a new error, and its cause is the first wrapped failure,
  // here the one of a.
  ASSERT_NE(got.error->cause(), nullptr);
  EXPECT_EQ(got.error->cause()->message(), "a: registry unreadable");
  EXPECT_EQ(off->package_calls, 0);

  // One failure: exactly its wrapped error.
  c->package_error.reset();
  got = m.ListPackages(base::Context::Background());
  EXPECT_EQ(got.error->message(), "a: registry unreadable");

  // Every provider works, also with empty lists: no error.
  a->package_error.reset();
  b->packages.clear();
  got = m.ListPackages(base::Context::Background());
  EXPECT_TRUE(got.ok());
  EXPECT_TRUE(got.items.empty());

  // Only the installer providers: nothing, no error.
  auto installers = std::make_shared<providers::Registry>();
  installers->Register(std::make_shared<exe::Provider>(nullptr));
  installers->Register(std::make_shared<msiexec::Provider>(nullptr));
  auto none = PackageManager(installers).ListPackages(base::Context::Background());
  EXPECT_TRUE(none.ok());
  EXPECT_TRUE(none.items.empty());
  EXPECT_TRUE(PackageManager(installers).ListUpdates(base::Context::Background()).ok());
}

// Each case pairs a first provider of varying outcome with a second one that works, so "other" is
// expected every time and only u1 and u2 depend on the error.
TEST(PackageManagerTest, UpdatesKeepRowsWhenOnlyTheDownloadFailed) {
  const std::vector<models::Update> rows = {{.name = "u1"}, {.name = "u2"}};
  struct Case {
    const char* name;
    std::optional<base::Error> error;
    std::vector<std::string> want;
  };
  // The scan_error field decides: with only download_error set the rows stay, with both set they
  // are dropped, and an error without the typed detail drops them too.
  const Case cases[] = {
      {"complete", std::nullopt, {"u1", "u2", "other"}},
      {"download failed", providers::MakeUpdateCollectionError({.download_error = "blocked by policy"}),
       {"u1", "u2", "other"}},
      {"scan failed", providers::MakeUpdateCollectionError({.scan_error = "no method", .download_error = "d"}),
       {"other"}},
      {"other failure", base::Error("broken"), {"other"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reg = std::make_shared<providers::Registry>();
    auto first = std::make_shared<FakeProvider>("a-updates");
    first->updates = {rows, c.error};
    auto second = std::make_shared<FakeProvider>("b-updates");
    second->updates.items = {{.name = "other"}};
    reg->Register(first);
    reg->Register(second);
    auto got = PackageManager(reg).ListUpdates(base::Context::Background());
    EXPECT_EQ(Names(got.items), c.want);
    if (!c.error) {
      EXPECT_TRUE(got.ok());
      continue;
    }
    ASSERT_FALSE(got.ok());
    // A single failure is returned as it is, so the text is the provider name, a colon and the
    // original message, with no joining.
    EXPECT_EQ(got.error->message(), "a-updates: " + c.error->message());
    // The typed detail passes through the wrapping.
    EXPECT_EQ(got.error->As<providers::UpdateCollectionError>(), c.error->As<providers::UpdateCollectionError>());
  }
}

// The Windows Update provider whose downloads all fail: the listed updates
// reach the caller together with the download problem.
TEST(PackageManagerTest, WindowsUpdateRowsSurviveAFailedDownload) {
  auto exec = std::make_shared<FakeExecutor>();
  // Only the listing script is given an answer; the test relies on the download attempts failing
  // without one.
  exec->On(wua::kPSWindowsUpdateListScript, Answer::Ok(Fixture("wua/session-list.txt")));
  auto reg = std::make_shared<providers::Registry>();
  reg->Register(std::make_shared<wua::Provider>(exec));
  auto got = PackageManager(reg).ListUpdates(base::Context::Background());
  EXPECT_EQ(Names(got.items), (std::vector<std::string>{"Update for Windows (KB5001716)"}));
  ASSERT_FALSE(got.ok());
  const auto* uc = got.error->As<providers::UpdateCollectionError>();
  ASSERT_NE(uc, nullptr) << got.error->message();
  // An empty scan_error is the condition under which ListUpdates keeps the rows, so this explains
  // why the update above is present.
  EXPECT_EQ(uc->scan_error, "");
  EXPECT_TRUE(uc->download_error.starts_with("every download method failed: ")) << uc->download_error;
  EXPECT_TRUE(got.error->message().starts_with("wua: update download failed: ")) << got.error->message();
}

}  // namespace
}  // namespace pkgmanager
