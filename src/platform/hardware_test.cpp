#include "platform/hardware.h"

#include <gtest/gtest.h>

#include "os/sysinfo.h"
#include "platform/facet_test_support.h"
#include "platform/files_commands.h"

namespace platform {
namespace {

using testsupport::Fixture;

class HardwareTest : public testsupport::FacetTest {};

TEST(OSFactsTest, Parses) {
  struct Case {
    const char* name;
    std::string output;
    OSFacts want;
  };
  // In "other lines" nothing may match: the '=' belongs to the prefix, so "CaptionX=y" is not a
  // caption and "BuildNumber 3" is not a build. In the third case Version=2 replaces Version=1,
  // and "Caption=" leaves an empty caption.
  const Case cases[] = {
      // The real tool's layout: CR CR LF line ends and blank lines around the values.
      {"tool output", Fixture("hardware/wmic_os.txt"), {"Microsoft Windows 11 Pro", "10.0.22631", "22631"}},
      {"clean", "Caption=A\nVersion=1\nBuildNumber=2\n", {"A", "1", "2"}},
      {"later line wins, blanks trimmed", "  Version=1 \n\nVersion=2\r\nCaption=\n", {"", "2", ""}},
      {"other lines", "Name=x\nCaptionX=y\nBuildNumber 3\n", {"", "", ""}},
      {"empty", "", {"", "", ""}},
  };
  for (const auto& c : cases) {
    // Names the running case in a failure message, as all the cases share the same checks.
    SCOPED_TRACE(c.name);
    OSFacts f = ParseOSFacts(c.output);
    EXPECT_EQ(f.caption, c.want.caption);
    EXPECT_EQ(f.version, c.want.version);
    EXPECT_EQ(f.build, c.want.build);
  }
}

TEST(LogicalDisksTest, Parses) {
  auto disks = ParseLogicalDisks(Fixture("hardware/wmic_logicaldisk.csv"));
  // The title line, the empty card reader (D:, E:), the blank caption and
  // the short line yield nothing; an empty or unparsable free field is 0;
  // more free space than size never wraps the used figure.
  const std::vector<models::Disk> want = {
      MakeDisk("C:", 120034123776u, 511101005824u, kDiskFSType),
      MakeDisk("F:", 0, 1000204886016u, kDiskFSType),
      MakeDisk("G:", 0, 2000, kDiskFSType),
      MakeDisk("H:", 3000, 2000, kDiskFSType),
  };
  EXPECT_EQ(disks, want);
  // The comparison above does not stop the test when it fails, so the size is asserted before the
  // elements are indexed.
  ASSERT_EQ(disks.size(), 4u);
  // 511101005824 - 120034123776 = 391066882048 bytes used.
  EXPECT_EQ(disks[0].used, 511101005824u - 120034123776u);
  EXPECT_EQ(disks[0].alias, "C:");
  // The free figure of F: reads as 0, so the whole disk counts as used.
  EXPECT_EQ(disks[1].used, disks[1].total);
  // H: reports 3000 free of 2000, which gives 0 used.
  EXPECT_EQ(disks[3].used, 0u);
  EXPECT_TRUE(ParseLogicalDisks("Node,Caption,FreeSpace,Size\n").empty());
}

TEST(VolatilesTest, Parses) {
  struct Case {
    const char* name;
    std::string output;
    std::vector<models::Volatile> want;
  };
  const Case cases[] = {
      {"array",
       Fixture("hardware/volatile_array.json"),
       {{"R:\\", kVolatileRAMDisk, 2147483648u}, {"E:\\", kVolatileRemovable, 0}, {"Z:\\", kVolatileOther, 0}}},
      {"one object", Fixture("hardware/volatile_object.json"), {{"F:\\", kVolatileRemovable, 31914983424u}}},
      {"type in capitals", R"({"Path":"R:\\","Size":1,"Type":"RAMDISK"})", {{"R:\\", kVolatileRAMDisk, 1}}},
      {"keys in another case", R"([{"path":"Q:\\","size":2,"type":"removable"}])", {{"Q:\\", kVolatileRemovable, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseVolatiles(c.output);
    // Stops here on a failure, since the next line dereferences the result.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // The two forms fail with their own text.
  auto bad_list = ParseVolatiles(R"([{"Path": 5}])");
  // A number where the path string belongs breaks the decoding, and the leading '[' selects the
  // error text for a list. The malformed object below starts with '{' and gets the text for an
  // entry.
  ASSERT_FALSE(bad_list);
  EXPECT_NE(bad_list.error().message().find("list"), std::string::npos);
  auto bad_one = ParseVolatiles("{not json");
  ASSERT_FALSE(bad_one);
  EXPECT_NE(bad_one.error().message().find("entry"), std::string::npos);

  // The empty path alone decides: the size and the type are dropped with it instead of being
  // carried into a partial record.
  EXPECT_EQ(ToVolatile({.path = "", .size = 5, .type = "ramdisk"}), models::Volatile{});
}

TEST(ProcessorRowsTest, Parses) {
  auto c = CPUFromProcessorRows(Fixture("hardware/win32_processor.json"));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(*c, (models::CPU{.vendor = "GenuineIntel",
                             .model = "Intel(R) Core(TM) i7-10700 CPU @ 2.90GHz",
                             .cores = 16,
                             .frequency = 2904}));
  auto zero = CPUFromProcessorRows(Fixture("hardware/win32_processor_zero.json"));
  ASSERT_TRUE(zero);
  // The count of zero in the row is raised to one.
  EXPECT_EQ(zero->cores, 1);
  // An empty array decodes well but holds no row, so it fails at a later check than the malformed
  // text on the next line.
  EXPECT_FALSE(CPUFromProcessorRows("[]"));
  EXPECT_FALSE(CPUFromProcessorRows("not json"));
  // The field is unsigned, so -1 is refused instead of wrapping to a huge processor count.
  EXPECT_FALSE(CPUFromProcessorRows(R"({"NumberOfLogicalProcessors": -1})"));
}

// Without a tool configured the facts are this machine's own.
TEST_F(HardwareTest, FactsOfThisMachine) {
  PlatformOptions o = Options();
  FilesAndCommands files(o);
  // The facet keeps references to both o and files, so they are declared first and outlive it.
  Hardware hw(o, files);
  auto ctx = base::Context::Background();

  // An independent read of the same source supplies the expected values, so the test holds on
  // whatever machine runs it.
  auto host = os::ReadHostInfo();
  ASSERT_TRUE(host);
  auto sys = hw.GetOperatingSystem(ctx);
  ASSERT_TRUE(sys) << sys.error().message();
  EXPECT_EQ(sys->platform, os::kPlatformName);
  EXPECT_EQ(sys->family, os::kPlatformName);
  EXPECT_EQ(sys->codename, host->platform_name);
  EXPECT_EQ(sys->version, host->platform_version);

  auto kernel = hw.GetKernel(ctx);
  ASSERT_TRUE(kernel);
  EXPECT_EQ(kernel->version, host->kernel_version);
  EXPECT_EQ(kernel->arch, host->kernel_arch);

  auto cpu = hw.GetCPU(ctx);
  ASSERT_TRUE(cpu) << cpu.error().message();
  // Hardware differs between machines, so from here on the checks are limits and relations, not
  // exact figures.
  EXPECT_GE(cpu->cores, 1);
  EXPECT_EQ(cpu->usage_percent, 0);

  auto mem = hw.GetMemory(ctx);
  ASSERT_TRUE(mem);
  EXPECT_GT(mem->total, 0u);
  EXPECT_LE(mem->used, mem->total);

  auto disks = hw.GetDisks(ctx);
  ASSERT_TRUE(disks) << disks.error().message();
  // An empty list passes too; the loop checks only what each listed disk must satisfy.
  for (const auto& d : *disks) {
    EXPECT_GT(d.total, 0u) << d.path;
    EXPECT_LE(d.used, d.total) << d.path;
    EXPECT_EQ(d.path, d.alias);
  }

  // No script can run here: no volatile storage, and no error.
  auto vol = hw.GetVolatiles(ctx);
  ASSERT_TRUE(vol);
  EXPECT_TRUE(vol->empty());
}

TEST_F(HardwareTest, ConfiguredTools) {
  PlatformOptions o = Options();
  // Each tool is a list that starts with the program; here it has no further arguments.
  o.os_facts_tool = {FixtureTool("wmic-os", "hardware/wmic_os.txt")};
  o.disk_tool = {FixtureTool("wmic-disk", "hardware/wmic_logicaldisk.csv")};
  FilesAndCommands files(o);
  Hardware hw(o, files);
  auto ctx = base::Context::Background();

  auto sys = hw.GetOperatingSystem(ctx);
  ASSERT_TRUE(sys);
  EXPECT_EQ(sys->codename, "Microsoft Windows 11 Pro");
  EXPECT_EQ(sys->version, "10.0.22631");
  EXPECT_EQ(sys->build, "22631");

  auto disks = hw.GetDisks(ctx);
  ASSERT_TRUE(disks);
  // The same capture as in the parser test, so the same four disks remain after the skips.
  EXPECT_EQ(disks->size(), 4u);

  // A tool that cannot run leaves caption and build empty and the version
  // the host's; a disk tool that fails is the operation's error.
  o.os_facts_tool = {dir_ + "/missing-tool"};
  // hw sees both changes without being rebuilt, because it reads the options through a reference.
  o.disk_tool = {Tool("failing-disk", "echo broken >&2; exit 3")};
  auto host = os::ReadHostInfo();
  ASSERT_TRUE(host);
  sys = hw.GetOperatingSystem(ctx);
  ASSERT_TRUE(sys);
  EXPECT_EQ(sys->codename, "");
  EXPECT_EQ(sys->build, "");
  EXPECT_EQ(sys->version, host->platform_version);
  disks = hw.GetDisks(ctx);
  ASSERT_FALSE(disks);
  // The script's standard error has to reach the caller as part of the error message.
  EXPECT_NE(disks.error().message().find("broken"), std::string::npos) << disks.error().message();
}

TEST_F(HardwareTest, ScriptAnswers) {
  struct Case {
    const char* name;
    std::string script;  // body of the fake PowerShell
    std::size_t want;
  };
  const Case cases[] = {
      {"array", "cat '" + testsupport::kFixtureDir + "/hardware/volatile_array.json'", 3},
      {"object", "cat '" + testsupport::kFixtureDir + "/hardware/volatile_object.json'", 1},
      {"null", "echo null", 0},
      {"empty array", "echo '[]'", 0},
      {"blank", "echo '   '", 0},
      {"unreadable", "echo '{oops'", 0},
      {"failing", "exit 1", 0},
  };
  // Each case gets fresh options and its own script. The last five end differently inside
  // GetVolatiles, by an early return, a decoding error or a failed run, but all must come out as
  // success with an empty list.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlatformOptions o = Options();
    o.powershell.program = Tool("pwsh", c.script);
    FilesAndCommands files(o);
    Hardware hw(o, files);
    auto vol = hw.GetVolatiles(base::Context::Background());
    ASSERT_TRUE(vol);
    EXPECT_EQ(vol->size(), c.want);
  }

  // The processor query through the script.
  PlatformOptions o = Options();
  o.powershell.program = FixtureTool("pwsh", "hardware/win32_processor.json");
  FilesAndCommands files(o);
  Hardware hw(o, files);
  // Called directly, since GetCPU would turn to this query only if the os reader listed no
  // processor.
  auto cpu = hw.CPUFromWMI();
  ASSERT_TRUE(cpu) << cpu.error().message();
  EXPECT_EQ(cpu->cores, 16);
}

}  // namespace
}  // namespace platform
