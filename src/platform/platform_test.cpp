/*
 * Runs WindowsPlatform, and in places the Identity facet directly, against fixture trees and files
 * written to a temporary directory, so that the results do not depend on the host's firmware,
 * network or package manager. The identity tests follow the chain of BIOS UUID sources, then the
 * step that combines the BIOS UUID with the primary adapter's address, then the storing of
 * results. The rest check how listings move between the delegate and the cache, and which
 * operations are refused. Identity values are kept per platform object, so table-driven cases
 * build a new one for each row.
 */
#include "platform/platform.h"

#include "platform/identity.h"

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/path.h"
#include "cache/components.h"
#include "paths/paths.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

// QUORVEL_SOURCE_DIR is a macro that has to expand to a string, so the fixtures are found whatever
// the working directory is.
const std::string kFixtures = std::string(QUORVEL_SOURCE_DIR) + "/tests/fixtures/sysfs";
const std::string kDevBios = "5d3b1f0a-8c2e-4b7a-9e61-0f3c2a1b4d5e";
// The agent UUID of the dev tree: BIOS UUID above, eth0 at 02:42:ac:11:00:02.
const std::string kDevAgent = "d46c9182-bb73-5758-b521-4cb95941e73f";

// Gives each test its own directory and points the data and install roots into it. Members are
// declared in a needed order: dir_ is initialised from tmp_, so tmp_ must come first.
class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on without its
    // directory.
    ASSERT_TRUE(tmp_.ok());
    // The inventory cache and its locks live below the test's directory.
    env_.Set("QUORVEL_DATA_ROOT", tmp_.Join("data-root"));
    env_.Set("QUORVEL_INSTALL_ROOT", tmp_.Join("install-root"));
  }
  // Creates missing parent directories, then replaces the file. The ASSERT macros need a void
  // function and leave only this helper: after a failed write the calling test carries on. Scripts
  // that are to be executed need mode 0755.
  void Write(const std::string& rel, const std::string& data, mode_t mode = 0644) {
    std::string path = base::JoinPath({dir_, rel});
    ASSERT_TRUE(base::MakeDirs(base::Dir(path)).has_value());
    ASSERT_TRUE(base::WriteFileAtomic(path, data, mode).has_value());
  }
  // A platform over `root` whose script and tool sources find nothing.
  PlatformOptions Options(const std::string& root) {
    PlatformOptions o;
    o.sysfs_root = root;
    o.powershell.program = "quorvel-no-such-pwsh";
    o.bios_uuid_tool = {"quorvel-no-such-tool"};
    // Makes SetupHealthCheckTask stop at the scheduler step instead of reaching a real scheduler
    // on the host.
    o.health_task.scheduler_tool = "quorvel-no-such-scheduler";
    return o;
  }
  // Writes a routing table in the layout of Linux /proc/net/route with a single entry. Destination
  // and mask are both zero, which makes it the default route. Addresses there are hexadecimal in
  // little-endian order, so 0100A8C0 reads as C0.A8.00.01, that is 192.168.0.1.
  void WriteRoute(const std::string& iface) {
    Write("net/route",
          "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n" + iface +
              "\t00000000\t0100A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
  }
  testsupport::TempDir tmp_{"platform_test"};
  std::string dir_ = tmp_.path();
  testsupport::ScopedEnv env_;
};

TEST_F(PlatformTest, BiosUUIDFromFixtureTrees) {
  struct Case {
    const char* tree;
    const char* want;  // nullptr: no BIOS UUID
  };
  // From SMBIOS 2.6 on, the first three UUID fields are little-endian. That is why
  // 00112233-4455-6677 is expected for 2.5 and 33221100-5544-7766 for 2.6 and 3.0, while the last
  // two groups stay the same.
  const Case cases[] = {
      {"smbios-2.5", "00112233-4455-6677-8899-aabbccddeeff"},
      {"smbios-2.6", "33221100-5544-7766-8899-aabbccddeeff"},
      {"smbios-3.0", "33221100-5544-7766-8899-aabbccddeeff"},
      {"dev", "5d3b1f0a-8c2e-4b7a-9e61-0f3c2a1b4d5e"},
      // All-zero firmware UUID: the product UUID is next, trimmed and lower-cased.
      {"zero-uuid", "4c4c4544-0042-3510-8051-b4c04f4a3732"},
      // All-ones in the firmware and as product UUID: nothing is left.
      {"ones-uuid", nullptr},
      {"end-before-system", nullptr},
      {"truncated-strings", nullptr},
      {"short-system", nullptr},
      {"empty", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tree);
    WindowsPlatform p(Options(kFixtures + "/" + c.tree));
    auto bios = p.GetBiosUUID(base::Context::Background());
    if (!c.want) {
      // The streamed *bios is evaluated only when the assertion fails, which is just the case
      // where a value exists to be printed.
      ASSERT_FALSE(bios.has_value()) << *bios;
      // One line names every source's failure and the root that was read.
      const std::string& m = bios.error().message();
      // Checks that each part is present, not the order they come in. The list covers all four
      // sources, the program names that were tried, the root that was read and the variable that
      // sets it.
      for (const std::string& part : std::vector<std::string>{"no BIOS UUID: SMBIOS table: ", "; product UUID: ", "; script: ",
                                     "quorvel-no-such-pwsh", "; tool: run quorvel-no-such-tool",
                                     "read under " + kFixtures + "/" + c.tree, "QUORVEL_SYSFS_ROOT"}) {
        EXPECT_NE(m.find(part), std::string::npos) << part << " in " << m;
      }
      EXPECT_EQ(m.find('\n'), std::string::npos) << m;
      // The agent UUID is built on the BIOS UUID, so without one it has to fail too; the adapter
      // address alone is not enough.
      EXPECT_FALSE(p.GetUUID(base::Context::Background()).has_value());
      continue;
    }
    ASSERT_TRUE(bios.has_value()) << bios.error().message();
    EXPECT_EQ(*bios, c.want);
  }
}

TEST_F(PlatformTest, AgentUUIDOfTheDevTree) {
  WindowsPlatform p(Options(kFixtures + "/dev"));
  auto agent = p.GetUUID(base::Context::Background());
  ASSERT_TRUE(agent.has_value()) << agent.error().message();
  EXPECT_EQ(*agent, kDevAgent);
  PlatformOptions o = Options(kFixtures + "/dev");
  // PrimaryMACAddress is not part of the Platform interface, so the facet is built directly from
  // the same options.
  auto mac = Identity(o).PrimaryMACAddress();
  ASSERT_TRUE(mac.has_value());
  EXPECT_EQ(*mac, "02:42:AC:11:00:02");  // eth0: the default route with the lowest metric
}

TEST_F(PlatformTest, AgentUUIDByPrimaryAdapter) {
  struct Case {
    const char* name;
    const char* iface;    // default route interface; nullptr: no routing table entry
    const char* address;  // content of its address file; nullptr: no file
    std::string want;
  };
  // The first three rows spell one address in different ways and must give the dev tree's UUID,
  // which shows that case, separators, blanks and leading empty lines are normalised away.
  // Changing the last octet from 02 to 03 gives another UUID. In the remaining rows no usable
  // address is found, and the agent UUID falls back to the BIOS UUID itself.
  const Case cases[] = {
      {"colons upper case", "eth0", "02:42:AC:11:00:02\n", kDevAgent},
      {"hyphens", "eth0", "02-42-ac-11-00-02", kDevAgent},
      {"blank lines first", "eth0", "\n  \n 02:42:ac:11:00:02 \n", kDevAgent},
      {"other adapter address", "eth0", "02:42:ac:11:00:03\n", "fcd5d788-9914-5e49-b340-116bc315f675"},
      {"blank address", "eth0", " \n\n", kDevBios},
      {"only separators", "eth0", ":-:-\n", kDevBios},
      {"no address file", "eth0", nullptr, kDevBios},
      {"no default route", nullptr, nullptr, kDevBios},
      {"interface name leaving the tree", "..", "02:42:ac:11:00:02\n", kDevBios},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the files of the previous row; otherwise an old address file would make the "no
    // address file" row pass for an adapter it does not have.
    tmp_.Clear();
    Write("class/dmi/id/product_uuid", kDevBios + "\n");
    if (c.iface) {
      WriteRoute(c.iface);
    } else {
      Write("net/route", "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n");
    }
    if (c.address) Write(std::string("class/net/") + (c.iface ? c.iface : "eth0") + "/address", c.address);
    // With the interface named "..", class/net/../address resolves to class/address. A well-formed
    // address is placed there on purpose: getting the BIOS UUID back then shows that the name was
    // rejected, not merely that a file was absent.
    if (c.iface && std::string(c.iface) == "..") Write("class/address", c.address);
    WindowsPlatform p(Options(dir_));
    auto agent = p.GetUUID(base::Context::Background());
    ASSERT_TRUE(agent.has_value()) << agent.error().message();
    EXPECT_EQ(*agent, c.want);
  }
}

TEST_F(PlatformTest, IdentityIsComputedOnce) {
  Write("class/dmi/id/product_uuid", kDevBios + "\n");
  WriteRoute("eth0");
  Write("class/net/eth0/address", "02:42:ac:11:00:02\n");
  WindowsPlatform p(Options(dir_));
  auto agent = p.GetUUID(base::Context::Background());
  ASSERT_TRUE(agent.has_value());
  // The sources change or vanish; the stored values stay.
  Write("class/dmi/id/product_uuid", "11111111-2222-3333-4444-555555555555\n");
  Write("class/net/eth0/address", "02:42:ac:11:00:09\n");
  // GetBiosUUID has not been called on this object before, yet it returns the old value: the
  // earlier GetUUID call stored the BIOS UUID along with the agent UUID.
  EXPECT_EQ(p.GetBiosUUID(base::Context::Background()).value_or(""), kDevBios);
  EXPECT_EQ(p.GetUUID(base::Context::Background()).value_or(""), *agent);
  // Even with every source file gone the stored values are returned, so later calls do not depend
  // on the files at all.
  tmp_.Clear();
  EXPECT_EQ(p.GetBiosUUID(base::Context::Background()).value_or(""), kDevBios);
  EXPECT_EQ(p.GetUUID(base::Context::Background()).value_or(""), kDevAgent);
}

// Only successes are stored. The same object fails while the directory is empty and succeeds once
// the product UUID file appears, so a failure early in start-up does not stick.
TEST_F(PlatformTest, FailedLookupIsTriedAgain) {
  WindowsPlatform p(Options(dir_));
  EXPECT_FALSE(p.GetUUID(base::Context::Background()).has_value());
  Write("class/dmi/id/product_uuid", kDevBios + "\n");
  auto bios = p.GetBiosUUID(base::Context::Background());
  ASSERT_TRUE(bios.has_value());
  EXPECT_EQ(*bios, kDevBios);
}

TEST_F(PlatformTest, ConcurrentFirstCallsAgree) {
  WindowsPlatform p(Options(kFixtures + "/dev"));
  // Sized before the threads start, so that each thread writes to an element of its own and the
  // vector is not reallocated; no lock is needed.
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    // i is captured by value because the loop changes it while threads are running. A failed call
    // stores "error", which cannot equal kDevAgent and so fails the comparison below.
    threads.emplace_back([&, i] { got[i] = p.GetUUID(base::Context::Background()).value_or("error"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, kDevAgent);
}

TEST_F(PlatformTest, ScriptAndToolSources) {
  // PowerShell answers when the firmware files have nothing.
  Write("bin/pwsh", "#!/bin/sh\nprintf '\\r\\n  \\n not-a-uuid\\n 4C4C4544-0042-3510-8051-B4C04F4A3732 \\r\\n'\n", 0755);
  // Exits with success but prints the all-zero UUID, which must count as no answer and let the
  // tool be tried.
  Write("bin/pwsh-placeholder", "#!/bin/sh\necho 00000000-0000-0000-0000-000000000000\n", 0755);
  // Prints a valid UUID but exits with 1, so the result must be discarded because of the exit
  // status. Its two stderr lines are expected in the message joined as "denied second line".
  Write("bin/pwsh-fails", "#!/bin/sh\necho 4C4C4544-0042-3510-8051-B4C04F4A3732\nprintf 'denied\\nsecond line\\n' >&2\nexit 1\n", 0755);
  // The first UUID= line holds the all-zero value and must be skipped, not end the search. The
  // second is taken without its carriage return and in lower case: 5555AAAAFFFF becomes
  // 5555aaaaffff.
  Write("bin/tool", "#!/bin/sh\nprintf '\\r\\n\\r\\nUUID=00000000-0000-0000-0000-000000000000\\r\\nUUID=11111111-2222-3333-4444-5555AAAAFFFF\\r\\n'\n",
        0755);
  Write("bin/tool-fails", "#!/bin/sh\nprintf 'broken\\nsecond line\\r\\n' >&2\nexit 3\n", 0755);
  Write("bin/tool-nothing", "#!/bin/sh\necho 'UUID='\n", 0755);
  struct Case {
    const char* name;
    const char* pwsh;
    const char* tool;
    const char* want;         // nullptr: failure
    const char* error_part;   // part of the failure text
  };
  const Case cases[] = {
      {"script", "pwsh", "tool", "4c4c4544-0042-3510-8051-b4c04f4a3732", nullptr},
      {"placeholder from script, tool next", "pwsh-placeholder", "tool", "11111111-2222-3333-4444-5555aaaaffff",
       nullptr},
      {"failing script, tool next", "pwsh-fails", "tool", "11111111-2222-3333-4444-5555aaaaffff", nullptr},
      {"failing tool", "pwsh-fails", "tool-fails", nullptr, "exit status 3"},
      {"failing script names its output", "pwsh-fails", "tool-fails", nullptr, "denied second line"},
      {"tool without a valid line", "pwsh-placeholder", "tool-nothing", nullptr, "no line with a valid UUID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory empty-root is not created, so both firmware file sources fail and the script
    // is reached.
    PlatformOptions o = Options(base::JoinPath({dir_, "empty-root"}));
    o.powershell.program = base::JoinPath({dir_, "bin", c.pwsh});
    o.bios_uuid_tool = {base::JoinPath({dir_, "bin", c.tool}), "csproduct", "get", "UUID", "/value"};
    WindowsPlatform p(o);
    auto bios = p.GetBiosUUID(base::Context::Background());
    if (c.want) {
      ASSERT_TRUE(bios.has_value()) << bios.error().message();
      EXPECT_EQ(*bios, c.want);
    } else {
      ASSERT_FALSE(bios.has_value());
      EXPECT_NE(bios.error().message().find(c.error_part), std::string::npos) << bios.error().message();
      // The scripts write several lines to stderr, one ending in a carriage return; the error text
      // must still fit on a single log line.
      EXPECT_EQ(bios.error().message().find_first_of("\r\n"), std::string::npos) << bios.error().message();
    }
  }
}

// IsValidUUID returns the normalised text or nothing. Surrounding white space and upper case are
// accepted and cleaned up. All zeros and all ones are refused although well formed, as are braces,
// missing hyphens, a non-hex digit and trailing text after a newline, so multi-line output has to
// be split before it is checked.
TEST_F(PlatformTest, ValidityTest) {
  PlatformOptions o = Options(dir_);
  Identity p(o);
  struct Case {
    const char* candidate;
    const char* want;  // nullptr: invalid
  };
  const Case cases[] = {
      {"5d3b1f0a-8c2e-4b7a-9e61-0f3c2a1b4d5e", "5d3b1f0a-8c2e-4b7a-9e61-0f3c2a1b4d5e"},
      {" \t5D3B1F0A-8C2E-4B7A-9E61-0F3C2A1B4D5E\r\n", "5d3b1f0a-8c2e-4b7a-9e61-0f3c2a1b4d5e"},
      {"", nullptr},
      {"   ", nullptr},
      {"00000000-0000-0000-0000-000000000000", nullptr},
      {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", nullptr},
      {"5d3b1f0a8c2e4b7a9e610f3c2a1b4d5e", nullptr},
      {"{5d3b1f0a-8c2e-4b7a-9e61-0f3c2a1b4d5e}", nullptr},
      {"5d3b1f0a-8c2e-4b7a-9e61-0f3c2a1b4d5g", nullptr},
      {"5d3b1f0a-8c2e-4b7a-9e61-0f3c2a1b4d5e\nextra", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.candidate);
    auto v = p.IsValidUUID(c.candidate);
    if (c.want) {
      // Compares whole optionals, so an unexpected empty result is reported as a mismatch instead
      // of being dereferenced.
      EXPECT_EQ(v, std::optional<std::string>(c.want));
    } else {
      EXPECT_FALSE(v.has_value());
    }
  }
}

// A package manager whose answers the test sets through public fields. Each call returns a copy of
// the preset list and adds one to its counter, which is how the test tells a cache hit (counter
// unchanged) from a miss.
class FakeManager : public PackageManagerDelegate {
 public:
  PartialList<models::Package> ListPackages(const base::Context&) override {
    ++package_calls;
    return packages;
  }
  PartialList<models::Update> ListUpdates(const base::Context&) override {
    ++update_calls;
    return updates;
  }
  PartialList<models::Package> packages;
  PartialList<models::Update> updates;
  std::atomic<int> package_calls{0}, update_calls{0};
};

TEST_F(PlatformTest, PackagesAndUpdatesGoThroughTheManagerAndTheCache) {
  WindowsPlatform p(Options(dir_));
  auto ctx = base::Context::Background();
  // No manager: an error, and the cache is not read (even a fresh entry).
  ASSERT_TRUE(cache::Packages().Save(p.GetDataPath(), {{.name = "cached", .version = "0"}}).has_value());
  auto no_packages = p.GetPackages(ctx);
  auto no_updates = p.GetUpdates(ctx);
  ASSERT_FALSE(no_packages.ok());
  ASSERT_FALSE(no_updates.ok());
  EXPECT_TRUE(no_packages.error->Is(ErrNoPackageManager));
  EXPECT_TRUE(no_updates.error->Is(ErrNoPackageManager));
  EXPECT_TRUE(no_packages.items.empty());
  // Drops the entry saved above; left in place, it would be a hit and the manager set next would
  // not be asked for packages.
  ASSERT_TRUE(cache::Packages().Clear(p.GetDataPath()).has_value());

  // A miss asks the manager and keeps its answer; the next call is a hit.
  auto first = std::make_shared<FakeManager>();
  first->packages.items = {{.name = "editor", .version = "1.2"}};
  first->updates.items = {{.name = "patch", .update_version = "2"}};
  p.SetPackageManager(first);
  // The first round misses and saves, the second is answered from the cache. Both rounds return
  // the same lists, so only the counters, still at 1 afterwards, show the difference.
  for (int i = 0; i < 2; ++i) {
    auto packages = p.GetPackages(ctx);
    EXPECT_TRUE(packages.ok());
    EXPECT_EQ(packages.items, first->packages.items);
    EXPECT_EQ(p.GetUpdates(ctx).items, first->updates.items);
  }
  EXPECT_EQ(first->package_calls, 1);
  EXPECT_EQ(first->update_calls, 1);
  // Reads the cache directly, to show that the manager's answer was really stored and not just
  // returned.
  EXPECT_EQ(cache::Packages().Get(p.GetDataPath()).value_or(std::vector<models::Package>{}), first->packages.items);
  EXPECT_EQ(cache::Updates().Get(p.GetDataPath()).value_or(std::vector<models::Update>{}), first->updates.items);

  // A failing provider: the partial list and the error come back unchanged,
  // and the cache keeps its previous state.
  auto second = std::make_shared<FakeManager>();
  second->packages.items = {{.name = "viewer", .version = "3"}};
  second->packages.error = base::Error("winget: provider failed");
  p.SetPackageManager(second);
  EXPECT_EQ(p.GetPackages(ctx).items, first->packages.items);  // still a hit
  // Replacing the manager does not invalidate the cache: the first manager's packages are still
  // served and the second is not asked.
  EXPECT_EQ(second->package_calls, 0);
  const std::string file = p.GetDataPath() + "/packages.json";
  // Overwrites the entry behind the cache's back, so that the next call is a miss and reaches the
  // second manager.
  ASSERT_TRUE(base::WriteFileAtomic(file, "{\"timestamp\": 1}").has_value());  // an expired entry
  auto partial = p.GetPackages(ctx);
  ASSERT_FALSE(partial.ok());
  EXPECT_EQ(partial.error->message(), "winget: provider failed");
  EXPECT_EQ(partial.items, second->packages.items);
  EXPECT_EQ(second->package_calls, 1);
  // The file must be unchanged to the byte: a partial result may neither replace nor remove even
  // an expired entry.
  EXPECT_EQ(base::ReadFile(file).value_or(""), "{\"timestamp\": 1}");
}

TEST_F(PlatformTest, DeclaredOperationsSayNotSupported) {
  WindowsPlatform p(Options(dir_));
  // Calls go through the interface, as they do for users of Platform, so the overrides are what is
  // tested.
  Platform& platform = p;
  auto ctx = base::Context::Background();
  // The health-check task through the facade: the script is written, the
  // scheduler is missing here.
  auto health = platform.SetupHealthCheckTask("x");
  ASSERT_FALSE(health.has_value());
  EXPECT_NE(health.error().message().find("create the scheduled task"), std::string::npos) << health.error().message();
  // The calls are made while this list is being built, Reboot and the service changes included. An
  // operation that gets a working implementation must lose its row here first, or the test will
  // carry it out on the host.
  const std::vector<std::pair<const char*, base::Error>> not_supported = {
      {"DisableService", platform.DisableService("x").error()},
      {"EnableService", platform.EnableService("x").error()},
      {"StartService", platform.StartService("x").error()},
      {"StopService", platform.StopService("x").error()},
      {"RestartService", platform.RestartService("x").error()},
      {"GetServiceStatus", platform.GetServiceStatus("x").error()},
      {"Reboot", platform.Reboot().error()},
      {"GetFileInfo", platform.GetFileInfo(dir_).error()},
      {"GetSecurityPosture", platform.GetSecurityPosture(ctx).error()},
      {"ExecuteCommandWithEnv", *platform.ExecuteCommandWithEnv(ctx, {{"A", "1"}}, "/bin/true", {}).error},
      {"ExecuteCommandWithStdin", *platform.ExecuteCommandWithStdin(ctx, "/bin/cat", "in", {}).error},
  };
  for (const auto& [op, e] : not_supported) {
    SCOPED_TRACE(op);
    // Both properties matter: Is() still finds the base error under the prefix, and the text names
    // the operation, as in "Reboot: not supported on this platform".
    EXPECT_TRUE(e.Is(ErrNotSupported)) << e.message();
    EXPECT_EQ(e.message(), std::string(op) + ": not supported on this platform");
  }
  // The paths and the existence test need no facet of their own.
  EXPECT_EQ(platform.GetDataPath(), paths::DataDir());
  EXPECT_EQ(platform.GetConfigPath(), paths::ConfigDir());
  EXPECT_EQ(platform.GetLogPath(), paths::LogDir());
  EXPECT_TRUE(platform.FileExists(dir_));
  EXPECT_FALSE(platform.FileExists(dir_ + "/missing"));
  // Start-up looks for the package-manager extension this way.
  EXPECT_NE(dynamic_cast<PlatformWithPackageManager*>(&platform), nullptr);
}

}  // namespace
}  // namespace platform
