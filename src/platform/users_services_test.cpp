/*
 * Checks the enumeration and the parsers on scripted batches, literals and fixture text, then the
 * facet as a whole. The facet tests put small shell commands or fixture tools into the options and
 * read the results through the public methods. The facet refers to the options rather than copying
 * them, so each test declares the options first, then the FilesAndCommands, then the facet, and a
 * later change to the options takes effect on the next call.
 */
#include "platform/users_services.h"

#include "cache/components.h"
#include "paths/paths.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "os/users.h"
#include "platform/facet_test_support.h"
#include "platform/files_commands.h"

namespace platform {
namespace {

using testsupport::Fixture;

// Answers from a script of batches; after the script, keeps saying "more data".
class ScriptedSource final : public LocalUserSource {
 public:
  explicit ScriptedSource(std::vector<UserBatch> batches) : batches_(std::move(batches)) {}
  UserBatch Next(std::uint32_t& resume) override {
    ++calls;
    // The position must come back exactly as the last call left it: calls is already 1 on the
    // first call, when resume is still 0. A caller that reset or copied resume between calls would
    // fail here.
    EXPECT_EQ(resume, static_cast<std::uint32_t>(calls - 1));
    ++resume;
    if (static_cast<std::size_t>(calls) <= batches_.size()) return batches_[static_cast<std::size_t>(calls) - 1];
    // Each call past the script adds one name made from the call number, so the number of names
    // shows how often the source was asked.
    return {{"u" + std::to_string(calls)}, kMoreData, std::nullopt};
  }
  int calls = 0;

 private:
  std::vector<UserBatch> batches_;
};

TEST(EnumerateLocalUsersTest, Batches) {
  // The second batch ends the enumeration with status 0 and still brings a name, which must not be
  // lost.
  ScriptedSource two({{{"ann", "bob"}, kMoreData, std::nullopt}, {{"cy"}, 0, std::nullopt}});
  EXPECT_EQ(EnumerateLocalUsers(two).value(), (std::vector<std::string>{"ann", "bob", "cy"}));
  EXPECT_EQ(two.calls, 2);

  // Status 5 comes without an error of its own, so the message has to show the number. The name
  // from the first batch does not turn the failure into a partial success.
  ScriptedSource failing({{{"ann"}, kMoreData, std::nullopt}, {{}, 5, std::nullopt}});
  auto err = EnumerateLocalUsers(failing);
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().message().find("system error 5"), std::string::npos) << err.error().message();

  // A source that never ends is asked 256 times; what it gave is kept.
  ScriptedSource endless({});
  auto names = EnumerateLocalUsers(endless);
  ASSERT_TRUE(names);
  EXPECT_EQ(endless.calls, kMaxEnumerationCalls);
  EXPECT_EQ(names->size(), static_cast<std::size_t>(kMaxEnumerationCalls));
}

TEST(BuildUserRecordsTest, Records) {
  // Two of the four names are blank and give no record, so bob moves up to index 1.
  auto users = BuildUserRecords({" ann ", "", "  ", "bob"});
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0], (models::SystemUser{.username = "ann",
                                          .path = fmt::format(fmt::runtime(os::kProfileDirFormat), "ann"),
                                          .shell = os::kAccountShell}));
  EXPECT_EQ(users[1].username, "bob");
  EXPECT_EQ(users[1].size, 0);
  EXPECT_EQ(users[1].files_count, 0);
}

TEST(ServicesTest, ServiceControlBlocks) {
  auto got = ParseServiceControl(Fixture("users_services/sc_query.txt"));
  // A paused service and a last block without a state line keep an empty state.
  const std::vector<models::Service> want = {
      {"AdobeARMservice", kServiceRunning, false},
      {"AJRouter", kServiceStopped, false},
      {"Spooler", "", false},
      {"wuauserv", "", false},
  };
  EXPECT_EQ(got, want);
  EXPECT_TRUE(ParseServiceControl("").empty());
  // The name is blank after trimming, so the block is dropped although its state line is valid.
  EXPECT_TRUE(ParseServiceControl("SERVICE_NAME:   \nSTATE : 4 RUNNING\n").empty());
}

TEST(ServicesTest, SystemdUnits) {
  auto got = ParseSystemdUnits(Fixture("users_services/systemctl_units.txt"));
  // The order is that of the listing. The entry user@1000 shows that only the .service ending is
  // cut and the instance part stays in the name.
  const std::vector<models::Service> want = {
      {"cron", kServiceRunning, false},  {"dbus", kServiceRunning, false}, {"networking", "", false},
      {"systemd-tmpfiles-setup", "", false}, {"ssh", kServiceStopped, false}, {"user@1000", kServiceRunning, false},
  };
  EXPECT_EQ(got, want);
}

class UsersAndServicesTest : public testsupport::FacetTest {};

TEST_F(UsersAndServicesTest, ThisMachinesAccounts) {
  PlatformOptions o = Options();
  FilesAndCommands files(o);
  UsersAndServices us(o, files);
  EXPECT_FALSE(us.SkipLocalUsers());  // no registry here
  auto users = us.GetUsers(base::Context::Background());
  ASSERT_TRUE(users) << users.error().message();
  auto names = os::LocalAccountNames();
  ASSERT_TRUE(names);
  // Both sides read the same account source, so the test holds on any machine without knowing its
  // accounts.
  EXPECT_EQ(*users, BuildUserRecords(*names));
}

// The service tool's listing is read whole, however long it is.
TEST_F(UsersAndServicesTest, LongServiceListing) {
  PlatformOptions o = Options();
  // Prints 3000 blocks, roughly half a megabyte in all, with carriage returns at the line ends.
  // Numbering starts at 0, so the last name is svc02999; finding it with its state shows that
  // nothing was cut off at the end.
  o.service_tool = {Tool("sc", "i=0; while [ $i -lt 3000 ]; do "
                               "printf 'SERVICE_NAME: svc%05d\\r\\nDISPLAY_NAME: A service with a long display name "
                               "%05d\\r\\n        TYPE               : 10  WIN32_OWN_PROCESS\\r\\n        STATE      "
                               "        : 4  RUNNING\\r\\n\\r\\n' $i $i; i=$((i+1)); done")};
  FilesAndCommands files(o);
  UsersAndServices us(o, files);
  auto services = us.GetServices(base::Context::Background());
  ASSERT_TRUE(services) << services.error().message();
  ASSERT_EQ(services->size(), 3000u);
  EXPECT_EQ(services->back().name, "svc02999");
  EXPECT_EQ(services->back().state, kServiceRunning);
}

TEST_F(UsersAndServicesTest, ServiceTools) {
  PlatformOptions o = Options();
  o.systemd_units_tool = {FixtureTool("systemctl", "users_services/systemctl_units.txt")};
  FilesAndCommands files(o);
  UsersAndServices us(o, files);
  auto services = us.GetServices(base::Context::Background());
  ASSERT_TRUE(services);
  EXPECT_EQ(services->size(), 6u);

  // The list is kept in the inventory cache: the next call does not run the tool.
  o.systemd_units_tool = {Tool("systemctl-down", "echo 'System has not been booted with systemd' >&2; exit 1")};
  auto cached = us.GetServices(base::Context::Background());
  ASSERT_TRUE(cached) << cached.error().message();
  EXPECT_EQ(*cached, *services);

  // A service manager that is not running is the operation's error.
  ASSERT_TRUE(cache::Services().Clear(paths::DataDir()).has_value());
  auto down = us.GetServices(base::Context::Background());
  ASSERT_FALSE(down);
  // The text comes from the tool's standard error, whose first line RunTool puts into the error.
  EXPECT_NE(down.error().message().find("not been booted"), std::string::npos) << down.error().message();
}

TEST_F(UsersAndServicesTest, RebootRequired) {
  struct Case {
    const char* name;
    const char* first;   // exit status of the first query, or nullptr: cannot start
    const char* second;
    bool want;
  };
  const Case cases[] = {
      {"first query finds the key", "0", "1", true},
      {"second query finds the value", "1", "0", true},
      {"neither", "1", "1", false},
      {"tool cannot start", nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlatformOptions o = Options();
    auto q = [&](const char* status, const char* name) {
      // A null status gives a path meant not to exist, so the launch itself fails instead of the
      // command exiting with an error.
      return status ? std::vector<std::string>{Tool(name, std::string("exit ") + status)}
                    : std::vector<std::string>{dir_ + "/no-such-reg"};
    };
    o.reboot_queries = {q(c.first, "reg1"), q(c.second, "reg2")};
    FilesAndCommands files(o);
    UsersAndServices us(o, files);
    auto r = us.IsRebootRequired(base::Context::Background());
    // The call must succeed even when neither tool can start; only the value inside tells whether
    // a restart is pending.
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want);
  }
}

}  // namespace
}  // namespace platform
