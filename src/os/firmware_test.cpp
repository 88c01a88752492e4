/*
 * Checks the firmware and network readers against two kinds of input: fixture trees in the source
 * directory and small files written into a temporary directory. The SMBIOS tests rebuild the
 * expected header from the table file and compare field by field, then damage the entry point. The
 * routing tests feed in handwritten tables, and the last test covers how the root directory is
 * chosen from the environment.
 */
#include "os/firmware.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/path.h"
#include "support/temp_dir.h"

namespace os {
namespace {

const std::string kFixtures = std::string(QUORVEL_SOURCE_DIR) + "/tests/fixtures/sysfs";

class FirmwareTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }
  // Creates the parent directories too, so tests can name nested files directly. An ASSERT that
  // fails here ends only this helper, not the test that called it.
  void Write(const std::string& rel, const std::string& data) {
    std::string path = base::JoinPath({dir_, rel});
    ASSERT_TRUE(base::MakeDirs(base::Dir(path)).has_value());
    ASSERT_TRUE(base::WriteFileAtomic(path, data, 0644).has_value());
  }
  testsupport::TempDir tmp_{"os_firmware_test"};
  // Must stay declared after tmp_, because members are initialised in order of declaration and
  // this one reads the path from it.
  std::string dir_ = tmp_.path();
};

TEST_F(FirmwareTest, RawSMBIOSHeaderFromEachEntryPoint) {
  struct Case {
    const char* tree;
    int major, minor;
  };
  for (const Case& c : {Case{"smbios-2.5", 2, 5}, Case{"smbios-2.6", 2, 6}, Case{"smbios-3.0", 3, 0},
                        Case{"dev", 3, 3}}) {
    SCOPED_TRACE(c.tree);
    std::string root = kFixtures + "/" + c.tree;
    auto raw = ReadRawSMBIOS(root);
    ASSERT_TRUE(raw.has_value()) << raw.error().message();
    auto table = base::ReadFile(root + "/firmware/dmi/tables/DMI");
    ASSERT_TRUE(table.has_value());
    ASSERT_EQ(raw->size(), table->size() + 8);
    // The major version is at offset 1 and the minor at 2. The cast keeps a byte above 127 from
    // turning negative where char is signed.
    EXPECT_EQ(static_cast<unsigned char>((*raw)[1]), c.major);
    EXPECT_EQ(static_cast<unsigned char>((*raw)[2]), c.minor);
    std::uint32_t len = 0;
    // Assembles bytes 4 to 7, lowest first: 2C 01 00 00 would give 0x2C + (0x01 << 8) = 300.
    for (int i = 0; i < 4; ++i) len |= static_cast<std::uint32_t>(static_cast<unsigned char>((*raw)[4 + i])) << (8 * i);
    EXPECT_EQ(len, table->size());
    EXPECT_EQ(raw->substr(8), *table);
  }
}

TEST_F(FirmwareTest, LegacyAndBadEntryPoints) {
  // A bare "_DMI_" entry point carries the version as BCD.
  std::string legacy = "_DMI_";
  // Five characters of anchor and nine zero bytes put the next byte at offset 14. There 0x21 is
  // read as one decimal digit per half: major 2, minor 1.
  legacy += std::string(9, '\0');
  legacy.push_back('\x21');
  Write("firmware/dmi/tables/smbios_entry_point", legacy);
  // The length is given because a string built from the bare literal would stop at the first zero
  // byte, after four of the six.
  Write("firmware/dmi/tables/DMI", std::string("\x7f\x04\xff\xff\0\0", 6));
  auto raw = ReadRawSMBIOS(dir_);
  ASSERT_TRUE(raw.has_value()) << raw.error().message();
  EXPECT_EQ((*raw)[1], 2);
  EXPECT_EQ((*raw)[2], 1);

  // The table file from the step above is still there, so the unknown anchor alone causes the
  // failure.
  Write("firmware/dmi/tables/smbios_entry_point", "_XX_ not an entry point at all, really");
  EXPECT_FALSE(ReadRawSMBIOS(dir_).has_value());
  EXPECT_FALSE(ReadRawSMBIOS(kFixtures + "/empty").has_value());
}

TEST_F(FirmwareTest, DefaultRouteInterface) {
  const std::string head = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  struct Case {
    const char* name;
    std::string rows;
    const char* want;  // nullptr: no default route
  };
  // Each row is built to catch one shortcut. The lowest metric comes second, so taking the first
  // default route fails. The route that is down has metric 0 and would beat 50 if its flags were
  // ignored: 0002 lacks the lowest bit, which marks a route as up, and 0003 has it. The short row
  // ends before the flags and mask columns.
  const Case cases[] = {
      {"lowest metric wins",
       "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
       "eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "eth0"},
      {"route that is down is ignored",
       "eth0\t00000000\t0100A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"
       "eth1\t00000000\t0100A8C0\t0003\t0\t0\t50\t00000000\t0\t0\t0\n",
       "eth1"},
      {"only network routes", "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", nullptr},
      {"empty table", "", nullptr},
      {"short rows", "eth0\t00000000\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file, and the heading line is present even for the empty
    // table.
    Write("route", head + c.rows);
    auto iface = DefaultRouteInterface(base::JoinPath({dir_, "route"}));
    if (c.want) {
      ASSERT_TRUE(iface.has_value()) << iface.error().message();
      EXPECT_EQ(*iface, c.want);
    } else {
      EXPECT_FALSE(iface.has_value());
    }
  }
  EXPECT_FALSE(DefaultRouteInterface(base::JoinPath({dir_, "missing"})).has_value());
}

TEST_F(FirmwareTest, RouteTableAndAddressPaths) {
  std::string dev = kFixtures + "/dev";
  EXPECT_EQ(RouteTablePath(dev), dev + "/net/route");
  // Only the returned path is compared; the system's own table is not opened, so the result does
  // not depend on the machine.
  EXPECT_EQ(RouteTablePath(kFixtures + "/empty"), "/proc/net/route");
  auto mac = InterfaceAddress(dev, "eth0");
  ASSERT_TRUE(mac.has_value());
  // The newline stays, so callers have to trim the address themselves.
  EXPECT_EQ(*mac, "02:42:AC:11:00:02\n");
  // The last name starts with a real interface, so checking only the beginning would let it
  // through.
  for (const char* bad : {"", ".", "..", "../../etc", "eth0/../../x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(InterfaceAddress(dev, bad).has_value());
  }
  // This name is well formed, so it passes the name check and fails because the fixture has no
  // such interface.
  EXPECT_FALSE(InterfaceAddress(dev, "eth9").has_value());
}

TEST(SysfsRootTest, FromEnvironment) {
  ::setenv("QUORVEL_SYSFS_ROOT", "/some/root", 1);
  EXPECT_EQ(SysfsRoot(), "/some/root");
  ::setenv("QUORVEL_SYSFS_ROOT", "", 1);
  // Set but empty counts the same as unset.
  EXPECT_EQ(SysfsRoot(), "/sys");
  ::unsetenv("QUORVEL_SYSFS_ROOT");
  EXPECT_EQ(SysfsRoot(), "/sys");
}

}  // namespace
}  // namespace os
