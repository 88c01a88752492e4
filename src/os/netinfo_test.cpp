/*
 * Checks the route and ARP parsers on literal tables, and the interface list against the running
 * kernel plus a temporary root. The table cases need nothing from the machine; the live ARP table
 * and the loopback interface do, so those checks assert only what holds on any Linux host. The
 * interface test lists twice, first with an empty root and then with files in it, to show which
 * source wins.
 */
#include "os/netinfo.h"

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/path.h"

namespace os {
namespace {

// Put before the rows of every case, so the parser has to get past a heading line as in the real
// table.
constexpr char kTitles[] = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST(DefaultGatewayTest, FromTable) {
  struct Case {
    const char* name;
    std::string rows;
    const char* want;  // nullptr: no gateway
  };
  // Addresses are hexadecimal with the bytes in little-endian order: 010200C0 read backwards is C0
  // 00 02 01, or 192.0.2.1. In the flags, 1 means up and 2 means through a gateway, so 0003
  // qualifies while 0001 and 0002 each lack one half. In the metric case the row with 100 comes
  // second and still beats 600, so order in the table does not decide.
  const Case cases[] = {
      {"one default route", "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", "192.0.2.1"},
      {"lowest metric wins",
       "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
       "eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "192.168.0.1"},
      // An on-link default route names no gateway; one that is down is not used.
      {"on-link only", "tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", nullptr},
      {"down", "eth0\t00000000\t0100A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", nullptr},
      {"no default route", "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", nullptr},
      {"malformed", "eth0\tzz\t0100A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\nshort line\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gw = DefaultGatewayFromTable(std::string(kTitles) + c.rows);
    if (c.want) {
      ASSERT_TRUE(gw) << gw.error().message();
      EXPECT_EQ(*gw, c.want);
    } else {
      EXPECT_FALSE(gw);
    }
  }
  EXPECT_FALSE(DefaultGateway("/nonexistent/route"));
}

TEST(ArpTableTest, Parses) {
  auto n = ParseArpTable(
      "IP address       HW type     Flags       HW address            Mask     Device\n"
      "192.0.2.1        0x1         0x2         02:fc:00:00:00:05     *        eth0\n"
      "192.0.2.9        0x1         0x0         00:00:00:00:00:00     *        eth0\n"
      "192.0.2.10       0x1         0x6         02:fc:00:00:00:0a     *        eth1\n"
      "short\n");
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[0].ip_address, "192.0.2.1");
  EXPECT_EQ(n[0].hw_address, "02:fc:00:00:00:05");
  EXPECT_EQ(n[0].device, "eth0");
  EXPECT_EQ(n[1].ip_address, "192.0.2.10");
  EXPECT_EQ(n[1].device, "eth1");
  EXPECT_TRUE(ReadArpTable());  // this machine's table
}

class InterfacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/os_netinfo_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string dir_;
};

// The loopback interface is always there, with its address and flags from
// the kernel; the firmware root overrides what it holds.
TEST_F(InterfacesTest, LoopbackFromTheKernelAndTheRoot) {
  auto list = ListInterfaces(dir_);
  ASSERT_TRUE(list) << list.error().message();
  auto lo = std::find_if(list->begin(), list->end(), [](const NetInterface& n) { return n.name == "lo"; });
  ASSERT_NE(lo, list->end());
  EXPECT_GT(lo->index, 0);
  EXPECT_GT(lo->mtu, 0);
  // The kernel gives loopback an all-zero hardware address, which has to come out as empty.
  EXPECT_EQ(lo->hardware_addr, "");
  EXPECT_NE(std::find(lo->flags.begin(), lo->flags.end(), "loopback"), lo->flags.end());
  EXPECT_NE(std::find(lo->addresses.begin(), lo->addresses.end(), "127.0.0.1/8"), lo->addresses.end());

  // From here the root holds both values for lo, and they must replace the kernel's; the trailing
  // newlines must not end up in the results.
  ASSERT_TRUE(base::MakeDirs(base::JoinPath({dir_, "class/net/lo"})).has_value());
  ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath({dir_, "class/net/lo/address"}), "02:00:00:00:00:01\n", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath({dir_, "class/net/lo/mtu"}), "1234\n", 0644));
  list = ListInterfaces(dir_);
  ASSERT_TRUE(list);
  // Assigning the new list invalidated the old iterator, so the entry is looked up again.
  lo = std::find_if(list->begin(), list->end(), [](const NetInterface& n) { return n.name == "lo"; });
  ASSERT_NE(lo, list->end());
  EXPECT_EQ(lo->hardware_addr, "02:00:00:00:00:01");
  EXPECT_EQ(lo->mtu, 1234);
}

}  // namespace
}  // namespace os
