// `quorvel-agent -inventory` end to end: the built program reports the facts
// of the machine it runs on. The firmware root is a fixture tree (this
// machine's own firmware table may be unreadable); everything else is real.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "os/sysinfo.h"
#include "support/agent_process.h"

namespace {

using namespace std::chrono_literals;

// Runs the built agent with -inventory and compares its output with facts the test process reads
// itself through os::ReadHostInfo, os::LogicalCPUCount and os::ReadMemoryStats. SetUp gives every
// test its own AgentProcess on the same firmware fixture; a test then changes the configuration,
// environment or firmware root before it calls Run. Framed cuts the report out of standard output,
// and the result is searched as text or parsed as JSON. Host facts are never hard-coded; only the
// UUID and the software lists come from fixtures.
const std::string kFirmware = std::string(QUORVEL_SOURCE_DIR) + "/tests/fixtures/sysfs/smbios-3.0";
// The BIOS UUID of the smbios-3.0 tree. That tree carries no address for the interface of the
// default route, so no MAC is mixed in and the value does not depend on the host's network.
const std::string kAgentUUID = "33221100-5544-7766-8899-aabbccddeeff";

class InventoryOptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto agents = testsupport::AgentProcess::Create(QUORVEL_AGENT_BIN, "inventory_cli_test");
    // A fatal failure here makes gtest skip the test body, so the tests can use agents_ without a
    // null check.
    ASSERT_TRUE(agents) << agents.error().message();
    agents_ = std::move(*agents);
    agents_->SetSysfsRoot(kFirmware);
  }
  testsupport::AgentRunResult Run(const std::vector<std::string>& args) { return agents_->Run(args, 60s); }

  // The text between the two framing lines.
  static std::string Framed(const std::string& out) {
    // The frame is 63 bytes with its newline, so the returned text starts at the beginning of a
    // line. The second search starts after the first frame, which therefore cannot match itself. A
    // missing frame gives an empty string, and callers that need a report assert that it is not
    // empty.
    const std::string frame = "+" + std::string(60, '=') + "+\n";
    auto a = out.find(frame);
    if (a == std::string::npos) return {};
    a += frame.size();
    auto b = out.find(frame, a);
    return b == std::string::npos ? std::string() : out.substr(a, b - a);
  }
  // Comparing whole key sets catches a missing key and an extra one alike, and ignores their
  // order.
  static std::set<std::string> Keys(const base::Json& obj) {
    std::set<std::string> keys;
    for (auto it = obj.begin(); it != obj.end(); ++it) keys.insert(it.key());
    return keys;
  }

  std::unique_ptr<testsupport::AgentProcess> agents_;
};

TEST_F(InventoryOptionTest, TextReportOfThisMachine) {
  testsupport::AgentRunResult o = Run({"-inventory"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  const std::string report = Framed(o.out);
  ASSERT_FALSE(report.empty()) << o.out;

  auto host = os::ReadHostInfo();
  ASSERT_TRUE(host);
  EXPECT_NE(report.find("Agent UUID:      " + kAgentUUID + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("Kernel\n  Version:         " + host->kernel_version + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("Architecture:    " + host->kernel_arch + "\n"), std::string::npos) << report;
  // The platform line is demanded only where the host itself reports a platform version.
  if (!host->platform_version.empty()) {
    EXPECT_NE(report.find("Operating system\n  Platform:        linux\n"), std::string::npos) << report;
  }
  auto cores = os::LogicalCPUCount();
  ASSERT_TRUE(cores);
  EXPECT_NE(report.find("  Cores:           " + std::to_string(*cores) + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("Memory\n  Total:"), std::string::npos) << report;
  EXPECT_NE(report.find("Disks\n"), std::string::npos) << report;
  EXPECT_NE(report.find("Key:             (no key set)\n"), std::string::npos);
}

// In debug mode the record is printed as indented JSON with its exact keys.
TEST_F(InventoryOptionTest, DebugModePrintsTheRecordAsJSON) {
  // The group UUID must reappear in the record below, while the key must not appear at all.
  ASSERT_TRUE(agents_->WriteConfig(R"({"api": "https://127.0.0.1:9", "key": "k-123456", "group_uuid": "g-42"})"));
  testsupport::AgentRunResult o = Run({"-inventory", "-debug"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  const std::string text = Framed(o.out);
  ASSERT_FALSE(text.empty()) << o.out;
  EXPECT_EQ(text.substr(0, 4), "{\n  ") << text;  // indented
  auto doc = base::ParseJson(text);
  ASSERT_TRUE(doc) << doc.error().message() << "\n" << text;

  // These keys must be present, but others may be too, "updates" among them; the nested records
  // below are compared exactly.
  const std::set<std::string> top = {
      "name",       "uuid",          "description",  "key",           "group_uuid",  "build_id",
      "location",   "os",            "kernel",       "cpu",           "memory",      "gateway_ip",
      "gateway_mac", "disks",        "volatiles",    "mac_addresses", "ip_addresses", "dns_servers",
      "domain",     "users",         "packages",     "services",      "reboot_required", "network_interfaces",
      "cleanable_items", "containers", "docker_images", "arp_table", "licenses", "update_scan_error",
      "update_download_error"};
  std::set<std::string> got = Keys(*doc);
  for (const auto& k : top) EXPECT_EQ(got.count(k), 1u) << k;
  EXPECT_EQ((*doc)["uuid"], kAgentUUID);
  EXPECT_EQ((*doc)["group_uuid"], "g-42");
  // A key is configured, yet the record shows the same placeholder as the text report without one.
  // The next check searches the whole output, so the key may not appear outside the frame either.
  EXPECT_EQ((*doc)["key"], "(no key set)");
  EXPECT_EQ(o.out.find("k-123456"), std::string::npos);

  EXPECT_EQ(Keys((*doc)["os"]), (std::set<std::string>{"platform", "family", "codename", "version", "build"}));
  EXPECT_EQ(Keys((*doc)["kernel"]), (std::set<std::string>{"version", "arch"}));
  EXPECT_EQ(Keys((*doc)["cpu"]),
            (std::set<std::string>{"vendor_name", "model_name", "cores", "frequency", "usage_percent"}));
  EXPECT_EQ(Keys((*doc)["memory"]), (std::set<std::string>{"total", "used", "cached", "buffered"}));
  // Total memory stays the same between two reads, so it can be compared by value; the used,
  // cached and buffered figures move, and only their keys are checked.
  auto mem = os::ReadMemoryStats();
  ASSERT_TRUE(mem);
  EXPECT_EQ((*doc)["memory"]["total"], mem->total);
  // This loop and those below pass on an empty list, since a machine may have no entries of a
  // kind.
  for (const auto& d : (*doc)["disks"]) {
    EXPECT_EQ(Keys(d), (std::set<std::string>{"path", "used", "free", "total", "alias", "fstype"}));
  }
  for (const auto& u : (*doc)["users"]) {
    EXPECT_EQ(Keys(u), (std::set<std::string>{"username", "path", "bin", "size", "files_count"}));
  }
  for (const auto& n : (*doc)["network_interfaces"]) {
    EXPECT_EQ(Keys(n), (std::set<std::string>{"name", "mac_address", "addresses", "dns_servers", "gateway", "mtu",
                                              "flags", "properties"}));
    for (const auto& a : n["addresses"]) EXPECT_EQ(Keys(a), (std::set<std::string>{"address", "family", "scope"}));
  }
  for (const auto& e : (*doc)["arp_table"]) {
    EXPECT_EQ(Keys(e), (std::set<std::string>{"ip_address", "mac_address", "interface"}));
  }
}

// The software sections: a fake PowerShell on PATH answers the package
// providers' scripts from fixtures and fails every other script; every
// Windows Update download fails while its listing works, so the updates
// are reported together with the download error.
TEST_F(InventoryOptionTest, SoftwareSectionsFromTheProviders) {
  const std::string fixtures = std::string(QUORVEL_SOURCE_DIR) + "/tests/fixtures";
  const std::string bin = agents_->Root() + "/bin";
  ASSERT_TRUE(base::MakeDirs(bin).has_value());
  // The shell loop leaves the last argument in "last", and the script text is expected there. The
  // first matching pattern wins. The four backslashes before Uninstall become two in the file,
  // which the shell pattern reads as one literal backslash. The final branch writes the text that
  // the download error is searched for below.
  const std::string pwsh =
      "#!/bin/sh\n"
      "for a; do last=\"$a\"; done\n"
      "case \"$last\" in\n"
      "  *Win32_QuickFixEngineering*) cat '" + fixtures + "/patches/qfe-object.json' ;;\n"
      "  *CurrentVersion\\\\Uninstall*) cat '" + fixtures + "/programs/registry.txt' ;;\n"
      "  *Find-Module*) cat '" + fixtures + "/wua/module-updates.txt' ;;\n"
      "  *Get-InstalledModule*) cat '" + fixtures + "/psgallery/modules.txt' ;;\n"
      "  *'Get-WindowsUpdate -IgnoreReboot'*) cat '" + fixtures + "/wua/session-list.txt' ;;\n"
      "  *) echo 'not on this computer' >&2; exit 1 ;;\n"
      "esac\n";
  ASSERT_TRUE(base::WriteFileAtomic(bin + "/pwsh", pwsh, 0755).has_value());
  // Dropping the inherited environment and putting bin first makes this pwsh win over one
  // installed on the host. The system directories stay because the script needs cat.
  agents_->SetInheritEnv(false);
  agents_->ExtraEnv().push_back("PATH=" + bin + ":/usr/bin:/bin");

  testsupport::AgentRunResult o = Run({"-inventory"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  const std::string report = Framed(o.out);
  // Eleven packages are counted but the list is cut short: ten are printed, and the last line
  // stands for the remaining one.
  EXPECT_NE(report.find("Packages (11)\n  KB5034441 KB5034441\n  7-Zip 23.01 (x64) 23.01\n"), std::string::npos)
      << report;
  EXPECT_NE(report.find("  ... and 1 more\n"), std::string::npos) << report;
  // The first update has no installed version, which leaves two spaces before the arrow.
  EXPECT_NE(report.find("Updates (2)\n  Update for Windows (KB5001716):  -> latest (wua)\n"
                        "  Pester: 5.5.0 -> 5.6.1 (psgallery)\n"),
            std::string::npos)
      << report;

  o = Run({"-inventory", "-debug"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  auto doc = base::ParseJson(Framed(o.out));
  ASSERT_TRUE(doc) << o.out;
  // The JSON record is not shortened as the text is: all eleven packages are there.
  EXPECT_EQ((*doc)["packages"].size(), 11u);
  EXPECT_EQ((*doc)["updates"].size(), 2u);
  EXPECT_EQ((*doc)["update_scan_error"], "");
  const std::string download = (*doc)["update_download_error"].get<std::string>();
  EXPECT_TRUE(download.starts_with("every download method failed: ")) << download;
  EXPECT_NE(download.find("not on this computer"), std::string::npos) << download;
}

// Without PowerShell the software sections stay empty and the update
// failure is noted.
TEST_F(InventoryOptionTest, SoftwareSectionsWithoutPowerShell) {
  agents_->SetInheritEnv(false);
  // The test never creates no-bin, and the system directories are left out too, so no program can
  // be found through PATH.
  agents_->ExtraEnv().push_back("PATH=" + agents_->Root() + "/no-bin");
  testsupport::AgentRunResult o = Run({"-inventory", "-debug"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  auto doc = base::ParseJson(Framed(o.out));
  ASSERT_TRUE(doc) << o.out;
  // No packages means an empty array, not null or a missing key.
  EXPECT_EQ((*doc)["packages"], base::Json::array());
  // The updates key may be absent or empty; contains is asked first so that a missing key is not
  // indexed.
  EXPECT_FALSE(doc->contains("updates") && !(*doc)["updates"].empty());
  const std::string scan = (*doc)["update_scan_error"].get<std::string>();
  EXPECT_TRUE(scan.starts_with("no update listing method worked: PSWindowsUpdate: ")) << scan;
}

// Without an agent UUID there is nothing to report: exit 1, nothing framed.
TEST_F(InventoryOptionTest, NoAgentUUID) {
  // Replaces the root chosen in SetUp. The environment is cleaned as well, because a PowerShell on
  // the host's PATH could supply a UUID when the firmware has none.
  agents_->SetSysfsRoot(std::string(QUORVEL_SOURCE_DIR) + "/tests/fixtures/sysfs/empty");
  agents_->SetInheritEnv(false);
  agents_->ExtraEnv().push_back("PATH=/usr/bin:/bin");
  testsupport::AgentRunResult o = Run({"-inventory"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(Framed(o.out), "");
  // With -inventory the reason is expected on standard output, not on standard error.
  EXPECT_NE(o.out.find("no BIOS UUID"), std::string::npos) << o.out;
}

}  // namespace
