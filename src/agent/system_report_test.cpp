/*
 * Tests the inventory report at two levels. The plain tests hand values straight to the helper
 * functions for masking, CPU share, interface choice, updates and text layout, and compare what
 * comes back. The PrintSystemInfoTest cases build an agent over a FakePlatform, let
 * PrintSystemInfo gather its facts there, and examine the returned status together with the
 * captured standard output. A test sets the fake's fields before it calls Print, because the
 * collection reads them during that call. The fake also records what it was given, which a test
 * can look at after the agent is gone.
 */
#include "agent/system_report.h"

#include <unistd.h>

#include <filesystem>
#include <map>
#include <stdexcept>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "base/file.h"
#include "base/json.h"
#include "providers/update_error.h"

namespace {

namespace fs = std::filesystem;
using platform::CommandOutput;
using platform::PartialList;

template <class T>
base::Result<T> Unavailable() {
  return base::Fail("not here");
}

// A platform whose every answer a test sets.
class FakePlatform final : public platform::PlatformWithPackageManager {
 public:
  // Kept as a Result so that a test can assign base::Fail to it. GetUUID and GetBiosUUID both
  // answer with this one value, so failing it takes away both sources at once.
  base::Result<std::string> uuid = std::string("5d3b1f0a-8c2e-4b7a-9e61-0f3c2a1b4d5e");
  base::Result<std::string> hostname = std::string("host-1");
  std::string data_dir = "/nonexistent";
  // Whole path to content. FileExists and ReadFile look only here and never at the disk, so a test
  // adds a file by its exact path, data_dir included.
  std::map<std::string, std::string> files;
  models::System os{.platform = "linux", .family = "linux", .codename = "Debian", .version = "12", .build = ""};
  models::CPU cpu{.vendor = "GenuineIntel", .model = "Xeon", .cores = 8, .frequency = 2400};
  models::Memory memory{.total = 8ull << 30, .used = 2ull << 30};
  std::vector<models::Disk> disks;
  platform::NetworkInfo network;
  base::Result<std::vector<models::SystemUser>> users = std::vector<models::SystemUser>{};
  PartialList<models::Package> packages;
  PartialList<models::Update> updates;
  std::vector<models::Service> services;
  bool licences_fail = false;
  std::string throw_in;  // the getter that throws
  std::shared_ptr<platform::PackageManagerDelegate> pkg_manager;
  bool pkg_manager_set_before_packages = false;

  // Throws when throw_in names this getter, with the name in the text: "GetDisks" gives "GetDisks
  // broke". Only a getter that calls Maybe can be made to throw, and GetDisks is the one that
  // does.
  void Maybe(const char* op) {
    if (throw_in == op) throw std::runtime_error(std::string(op) + " broke");
  }

  void SetPackageManager(std::shared_ptr<platform::PackageManagerDelegate> d) override { pkg_manager = std::move(d); }
  // Notes whether SetPackageManager had already been called when the packages were asked for.
  // Looking at pkg_manager after the run would show that it was set, but not that it was set in
  // time.
  PartialList<models::Package> GetPackages(const base::Context&) override {
    pkg_manager_set_before_packages = pkg_manager != nullptr;
    return packages;
  }
  PartialList<models::Update> GetUpdates(const base::Context&) override { return updates; }
  base::Result<std::string> GetUUID(const base::Context&) override { return uuid; }
  base::Result<std::string> GetBiosUUID(const base::Context&) override { return uuid; }
  base::Result<std::string> GetHostname(const base::Context&) override { return hostname; }
  std::string GetDataPath() override { return data_dir; }
  bool FileExists(const std::string& path) override { return files.count(path) != 0; }
  base::Result<std::string> ReadFile(const std::string& path) override {
    auto it = files.find(path);
    if (it == files.end()) return base::Fail("no such file");
    return it->second;
  }
  base::Result<models::System> GetOperatingSystem(const base::Context&) override { return os; }
  base::Result<models::Kernel> GetKernel(const base::Context&) override {
    return models::Kernel{.version = "6.1.0", .arch = "x86_64"};
  }
  base::Result<models::CPU> GetCPU(const base::Context&) override { return cpu; }
  base::Result<models::Memory> GetMemory(const base::Context&) override { return memory; }
  base::Result<std::vector<models::Disk>> GetDisks(const base::Context&) override {
    Maybe("GetDisks");
    return disks;
  }
  base::Result<std::vector<models::Volatile>> GetVolatiles(const base::Context&) override {
    return std::vector<models::Volatile>{};
  }
  base::Result<platform::NetworkInfo> GetNetworkInfo(const base::Context&) override { return network; }
  base::Result<std::string> GetGatewayIP(const base::Context&) override { return std::string("192.168.1.1"); }
  // Fails in every test, as GetDockerImages does, so a report that is expected to succeed has to
  // do so without these facts.
  base::Result<std::string> GetGatewayMAC(const base::Context&) override { return Unavailable<std::string>(); }
  base::Result<std::vector<models::SystemUser>> GetUsers(const base::Context&) override { return users; }
  base::Result<std::vector<models::Service>> GetServices(const base::Context&) override { return services; }
  base::Result<bool> IsRebootRequired(const base::Context&) override { return true; }
  base::Result<std::vector<models::ArpEntry>> GetArpTable(const base::Context&) override {
    return std::vector<models::ArpEntry>{{"192.168.1.1", "A4:91:B1:0C:7E:55", "eth0"}};
  }
  base::Result<std::vector<models::License>> GetLicenses(const base::Context&) override {
    if (licences_fail) return Unavailable<std::vector<models::License>>();
    return std::vector<models::License>{};
  }
  base::Result<std::vector<models::CleanableItem>> GetCleanableItems(const base::Context&) override {
    return std::vector<models::CleanableItem>{};
  }
  base::Result<std::vector<models::ContainerInfo>> GetContainers(const base::Context&) override {
    return std::vector<models::ContainerInfo>{};
  }
  base::Result<std::vector<models::DockerImage>> GetDockerImages(const base::Context&) override {
    return Unavailable<std::vector<models::DockerImage>>();
  }

  // Nothing of the inventory uses these.
  base::Status CreateDirectory(const std::string&, int) override { return base::Fail("no"); }
  base::Status DisableService(const std::string&) override { return base::Fail("no"); }
  base::Status EnableService(const std::string&) override { return base::Fail("no"); }
  std::string GetConfigPath() override { return {}; }
  base::Result<std::pair<std::int64_t, std::int64_t>> GetFileInfo(const std::string&) override {
    return Unavailable<std::pair<std::int64_t, std::int64_t>>();
  }
  std::string GetLogPath() override { return {}; }
  base::Result<models::SecurityPosture> GetSecurityPosture(const base::Context&) override {
    return Unavailable<models::SecurityPosture>();
  }
  base::Result<std::pair<std::string, bool>> GetServiceStatus(const std::string&) override {
    return Unavailable<std::pair<std::string, bool>>();
  }
  base::Status Reboot() override { return base::Fail("no"); }
  base::Status RestartService(const std::string&) override { return base::Fail("no"); }
  base::Status SetupHealthCheckTask(const std::string&) override { return base::Fail("no"); }
  base::Status StartService(const std::string&) override { return base::Fail("no"); }
  base::Status StopService(const std::string&) override { return base::Fail("no"); }
  base::Status WriteFile(const std::string&, const std::string&, int) override { return base::Fail("no"); }
  CommandOutput ExecuteCommand(const base::Context&, const std::string&, const std::vector<std::string>&) override {
    return {{}, {}, base::Error("no")};
  }
  CommandOutput ExecuteCommandWithEnv(const base::Context&, const std::map<std::string, std::string>&,
                                      const std::string&, const std::vector<std::string>&) override {
    return {{}, {}, base::Error("no")};
  }
  CommandOutput ExecuteCommandWithOutput(const base::Context&, const std::string&,
                                         const std::vector<std::string>&) override {
    return {{}, {}, base::Error("no")};
  }
  CommandOutput ExecuteCommandWithStdin(const base::Context&, const std::string&, const std::string&,
                                        const std::vector<std::string>&) override {
    return {{}, {}, base::Error("no")};
  }
};

models::NetworkInterface Nic(std::string name, std::string mac, std::vector<std::string> scopes,
                             bool primary = false) {
  models::NetworkInterface n;
  n.name = std::move(name);
  n.mac_address = std::move(mac);
  int i = 0;
  for (auto& s : scopes) n.addresses.push_back({.address = "10.0.0." + std::to_string(++i), .family = "IPv4", .scope = s});
  if (primary) n.properties["primary"] = "true";
  return n;
}

std::vector<std::string> Names(const std::vector<models::NetworkInterface>& list) {
  std::vector<std::string> out;
  for (const auto& n : list) out.push_back(n.name);
  return out;
}

// A four-character key is hidden altogether, since showing its last four would show all of it. The
// 15 characters of "secret-key-1234" become four stars and the last four, which gives away neither
// the start nor the length.
TEST(SystemReportTest, MaskKey) {
  EXPECT_EQ(agent::MaskKey(""), agent::kNoKeyText);
  EXPECT_EQ(agent::MaskKey("abcd"), "****");
  EXPECT_EQ(agent::MaskKey("secret-key-1234"), "****1234");
}

TEST(SystemReportTest, CPUUsage) {
  struct Case {
    double load;
    std::int64_t cores;
    double want;
  };
  // Load 2 on 8 cores is 2 / 8 = 25 percent. Load 12 would be 150 percent and is capped at 100,
  // and a count of 0 cores gives 0 instead of a division by zero.
  const Case cases[] = {{2, 8, 25}, {12, 8, 100}, {0, 4, 0}, {1, 0, 0}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(agent::CPUUsagePercent(c.load, c.cores), c.want);
}

TEST(SystemReportTest, SelectReportInterfaces) {
  struct Case {
    const char* name;
    std::vector<models::NetworkInterface> in;
    std::vector<std::string> want;
  };
  // In the first case lo2 has a MAC but only a loopback address, tun0 has a global address but no
  // MAC, and dummy's MAC is all zeros, which counts as none. The second case drops all three
  // interfaces for such reasons, and only then does the primary property bring wg0 back despite
  // its missing MAC.
  const Case cases[] = {
      {"loopback-only and MAC-less interfaces are left out",
       {Nic("eth0", "02:42:ac:11:00:02", {"private", "link-local"}), Nic("lo", "", {"loopback"}),
        Nic("lo2", "02:00:00:00:00:09", {"loopback"}), Nic("tun0", "", {"global"}),
        Nic("dummy", "00:00:00:00:00:00", {"private"})},
       {"eth0"}},
      {"none kept: the primary interface alone",
       {Nic("lo", "", {"loopback"}), Nic("wg0", "", {"global"}, true), Nic("tun1", "", {"global"})},
       {"wg0"}},
      {"none kept and no primary", {Nic("lo", "", {"loopback"})}, {}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Names(agent::SelectReportInterfaces(c.in)), c.want);
  }
}

TEST(SystemReportTest, Updates) {
  const std::vector<models::Update> partial = {{.name = "KB1"}};
  struct Case {
    const char* name;
    PartialList<models::Update> in;
    bool has_list;
    std::string scan, download;
  };
  const std::string long_text(2000, 'x');
  // A failed scan withholds the list even though the input holds KB1, and the download error "d"
  // is dropped with it. A failed download leaves the list standing and fills only its own field.
  // An error of another type is treated like a failed scan, with its message as the scan error.
  const Case cases[] = {
      {"success", {partial, std::nullopt}, true, "", ""},
      {"download failed, scan fine: the partial list stays",
       {partial, providers::MakeUpdateCollectionError({.scan_error = "", .download_error = "blocked"})},
       true, "", "blocked"},
      {"scan failed", {partial, providers::MakeUpdateCollectionError({.scan_error = long_text, .download_error = "d"})},
       false, providers::TruncateMessage(long_text), ""},
      {"other failure", {partial, base::Error("wua: broke")}, false, "wua: broke", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    models::SystemInfo info;
    agent::ApplyUpdates(info, c.in);
    EXPECT_EQ(info.updates.has_value(), c.has_list);
    if (c.has_list) {
      EXPECT_EQ(*info.updates, partial);
    }
    // Both texts are present in each case, also on success, where they are empty. The assertion
    // has to be fatal because the next lines dereference both.
    ASSERT_TRUE(info.update_scan_error && info.update_download_error);
    EXPECT_EQ(*info.update_scan_error, c.scan);
    EXPECT_EQ(*info.update_download_error, c.download);
  }
}

// The search moves on by one character after each hit, so overlapping occurrences count too: "aa"
// is found twice in "aaa".
std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(SystemReportTest, TextSections) {
  struct Case {
    std::size_t services;
    bool more_line;
  };
  // The text lists at most ten services. Twelve give ten lines and "... and 2 more"; exactly ten
  // give ten lines and no such remark, which pins the boundary.
  for (const Case& c : {Case{12, true}, Case{10, false}}) {
    SCOPED_TRACE(c.services);
    models::SystemInfo info;
    for (std::size_t i = 0; i < c.services; ++i) {
      info.services.push_back({.name = "svc" + std::to_string(i), .state = "running"});
    }
    const std::string text = agent::FormatSystemReport(info);
    EXPECT_EQ(Count(text, ": running (disabled)\n"), 10u);
    EXPECT_EQ(text.find("... and 2 more") != std::string::npos, c.more_line) << text;
    EXPECT_NE(text.find(std::string("Key:             ") + agent::kNoKeyText), std::string::npos) << text;
  }

  // A disk of size 0 has no used share, and nothing divides by it.
  models::SystemInfo info;
  // In floating point 0 divided by 0 gives nan and a nonzero number divided by 0 gives inf, so the
  // checks look for these words as well as for the plain 0.0%.
  info.disks = {{.path = "/mnt/empty", .used = 0, .free = 0, .total = 0, .alias = "/mnt/empty", .fstype = "ext4"}};
  const std::string text = agent::FormatSystemReport(info);
  EXPECT_NE(text.find("Used percent:  0.0%"), std::string::npos) << text;
  EXPECT_EQ(text.find("nan"), std::string::npos) << text;
  EXPECT_EQ(text.find("inf"), std::string::npos) << text;
  // Without facts the sections are left out.
  EXPECT_EQ(text.find("Operating system"), std::string::npos);
  EXPECT_EQ(text.find("Memory"), std::string::npos);
}

class PrintSystemInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the directory's final name over the six X's, so it needs a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/system_report_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fake_ = std::make_shared<FakePlatform>();
    fake_->data_dir = root_ + "/data";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs PrintSystemInfo; its result and what it printed.
  std::pair<base::Status, std::string> Print(bool debug) {
    agent::AgentOptions o;
    o.platform = fake_;
    // The configuration path lies below an etc directory that the fixture does not create. "b-7"
    // is the build identifier that comes back as build_id in the JSON, and `debug` chooses between
    // the text report (false) and the JSON form (true).
    auto a = agent::Agent::New(root_ + "/etc/config.json", "1.2.3", "b-7", debug, false, true, o);
    EXPECT_TRUE(a);
    ::testing::internal::CaptureStdout();
    // Capturing begins after New, so text printed while the agent is built is not part of what the
    // tests compare. GetCapturedStdout also ends the capture.
    base::Status st = (*a)->PrintSystemInfo();
    return {st, ::testing::internal::GetCapturedStdout()};
  }

  std::string root_;
  // Shared with the agent, which is gone after each Print call; the fake and what it recorded live
  // on until the test is over.
  std::shared_ptr<FakePlatform> fake_;
};

TEST_F(PrintSystemInfoTest, TextReport) {
  fake_->licences_fail = true;  // still prints the report
  fake_->network.interfaces = {Nic("eth0", "02:42:ac:11:00:02", {"private"}), Nic("lo", "", {"loopback"})};
  fake_->network.dns_servers = {"10.0.0.53"};
  auto [st, out] = Print(false);
  ASSERT_TRUE(st) << st.error().message();
  const std::string frame = agent::FramingLine() + "\n";
  // The substr calls below need this length: with less than one frame the subtraction would wrap
  // around and substr would throw. Twice the frame also rules out one line serving as both first
  // and last.
  ASSERT_GE(out.size(), 2 * frame.size());
  EXPECT_EQ(out.substr(0, frame.size()), frame);
  EXPECT_EQ(out.substr(out.size() - frame.size()), frame);
  EXPECT_NE(out.find("Name:            host-1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("MAC addresses:   02:42:ac:11:00:02\n"), std::string::npos) << out;
  EXPECT_NE(out.find("IP addresses:    10.0.0.1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Reboot required: yes\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Cores:           8\n"), std::string::npos) << out;
}

TEST_F(PrintSystemInfoTest, NameFileReplacesTheHostName) {
  // Its whole content, line break included.
  fake_->files[fake_->data_dir + "/" + agent::kNameFile] = "front-desk\n";
  fake_->users = base::Fail("account database unreadable");
  auto [st, out] = Print(true);
  ASSERT_TRUE(st) << st.error().message();
  // Cuts the JSON object out of the output, from the first opening to the last closing brace, so
  // that text around it does not reach the parser.
  auto begin = out.find('{');
  auto end = out.rfind('}');
  ASSERT_NE(begin, std::string::npos);
  auto doc = base::ParseJson(out.substr(begin, end - begin + 1));
  ASSERT_TRUE(doc) << out;
  EXPECT_EQ((*doc)["name"], "front-desk\n");
  EXPECT_EQ((*doc)["key"], agent::kNoKeyText);
  EXPECT_EQ((*doc)["build_id"], "b-7");
  EXPECT_EQ((*doc)["uuid"], "5d3b1f0a-8c2e-4b7a-9e61-0f3c2a1b4d5e");
  EXPECT_FALSE(doc->contains("users"));  // could not be listed: no list at all
  EXPECT_EQ((*doc)["arp_table"][0]["interface"], "eth0");
  EXPECT_EQ((*doc)["update_scan_error"], "");
  EXPECT_EQ((*doc)["cpu"]["cores"], 8);
}

// -inventory runs without the agent's initialisation: the configuration is
// read as it is (a missing file is fine) and the package manager is wired
// before the software is listed.
TEST_F(PrintSystemInfoTest, ReadsTheConfigurationAndWiresThePackageManager) {
  auto [st, out] = Print(true);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(fake_->pkg_manager_set_before_packages);
  EXPECT_FALSE(fs::exists(root_ + "/etc/config.json"));  // nothing written

  ASSERT_TRUE(base::MakeDirs(root_ + "/etc"));
  const std::string cfg = R"({"api": "https://a.example", "key": "secret", "group_uuid": "g-1"})";
  ASSERT_TRUE(base::WriteFileAtomic(root_ + "/etc/config.json", cfg));
  // Drops the manager left by the first run. With it still in place GetPackages would record true
  // even if the second run had wired nothing.
  fake_->pkg_manager.reset();
  auto [st2, out2] = Print(true);
  ASSERT_TRUE(st2);
  EXPECT_TRUE(fake_->pkg_manager_set_before_packages);
  auto doc = base::ParseJson(out2.substr(out2.find('{'), out2.rfind('}') - out2.find('{') + 1));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["group_uuid"], "g-1");
  EXPECT_EQ((*doc)["key"], agent::kNoKeyText);  // the key is never collected
  EXPECT_EQ(out2.find("secret"), std::string::npos);
  EXPECT_EQ(base::ReadFile(root_ + "/etc/config.json").value_or(""), cfg);  // not repaired
}

TEST_F(PrintSystemInfoTest, Failures) {
  // Without an agent UUID nothing is printed and the error is returned.
  fake_->uuid = base::Fail("no BIOS UUID");
  auto [st, out] = Print(false);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("no BIOS UUID"), std::string::npos);
  EXPECT_EQ(out, "");

  // An unexpected failure during the collection is a failure too, not an
  // empty report.
  fake_->uuid = std::string("5d3b1f0a-8c2e-4b7a-9e61-0f3c2a1b4d5e");
  // The UUID was restored first, because the run would otherwise stop at it again. The exception
  // thrown by GetDisks must then come back as an ordinary error, its own text after a fixed
  // prefix, and not escape from PrintSystemInfo.
  fake_->throw_in = "GetDisks";
  auto [st2, out2] = Print(false);
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().message(), "unexpected failure: GetDisks broke");
  EXPECT_EQ(out2, "");
}

}  // namespace
