/*
 * Checks the text parsers on inline fixtures, where exact values can be expected, and the readers
 * on the running machine, where only loose bounds can be. The mount test hands ParseMountInfo's
 * result on to DiskMounts, so a field parsed wrongly there can also change which disks are picked.
 * Results that may hold an error are asserted before they are dereferenced. Account and registry
 * lookups are covered at the end.
 */
#include "os/sysinfo.h"

#include <gtest/gtest.h>

#include "os/registry.h"
#include "os/users.h"

namespace os {
namespace {

TEST(OSReleaseTest, Parses) {
  auto kv = ParseOSRelease(
      "# comment\n"
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
      "NAME='Debian GNU/Linux'\n"
      "VERSION_ID=\"12\"\n"
      "ID=debian\n"
      "HOME_URL=\"https://www.debian.org/\\\"x\\\"\"\n"
      "\n"
      "bad line\n"
      "lower=skipped\n"
      "=novalue\n");
  EXPECT_EQ(kv["PRETTY_NAME"], "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(kv["NAME"], "Debian GNU/Linux");
  EXPECT_EQ(kv["VERSION_ID"], "12");
  EXPECT_EQ(kv["ID"], "debian");
  EXPECT_EQ(kv["HOME_URL"], "https://www.debian.org/\"x\"");
  // Asked with count because operator[] would insert an empty entry for a missing key and spoil
  // the size check below.
  EXPECT_EQ(kv.count("lower"), 0u);
  // Five of the ten fixture lines survive; the line without "=" and the one with an empty key
  // leave no entry.
  EXPECT_EQ(kv.size(), 5u);
}

TEST(CPUInfoTest, Parses) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<CPUInfo> want;
  };
  // In the second case the capitalised "Processor" line comes before the first block: it must
  // neither add a processor nor lend its text to model_name, so one entry with an empty model and
  // 0 MHz is expected.
  const Case cases[] = {
      {"x86",
       "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU\ncpu MHz\t\t: 2400.000\n\n"
       "processor\t: 1\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU\ncpu MHz\t\t: 2401.5\n",
       {{"GenuineIntel", "Intel(R) Xeon(R) CPU", 2400.0}, {"GenuineIntel", "Intel(R) Xeon(R) CPU", 2401.5}}},
      {"arm with a header block", "Processor\t: ARMv7\nprocessor\t: 0\nCPU implementer\t: 0x41\n",
       {{"0x41", "", 0}}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseCPUInfo(c.text);
    // Stops the test on a length mismatch, since the loop indexes both vectors by the size of one.
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].vendor_id, c.want[i].vendor_id);
      EXPECT_EQ(got[i].model_name, c.want[i].model_name);
      EXPECT_DOUBLE_EQ(got[i].mhz, c.want[i].mhz);
    }
  }
}

TEST(MemInfoTest, Parses) {
  auto m = ParseMemInfo(
      "MemTotal:       1000 kB\nMemFree:         100 kB\nMemAvailable:    600 kB\nBuffers:          10 kB\n"
      "Cached:          300 kB\nSReclaimable:     20 kB\n");
  ASSERT_TRUE(m) << m.error().message();
  // A kB in this text is 1024 bytes. Used is 1000 - 600 = 400 kB, so MemFree plays no part in it,
  // and cached is 300 + 20 = 320 kB.
  EXPECT_EQ(m->total, 1000u * 1024);
  EXPECT_EQ(m->available, 600u * 1024);
  EXPECT_EQ(m->used, 400u * 1024);
  EXPECT_EQ(m->cached, 320u * 1024);
  EXPECT_EQ(m->buffers, 10u * 1024);

  // Without MemAvailable free, buffers and page cache count as available;
  // more available than total never wraps the used figure.
  auto old = ParseMemInfo("MemTotal: 100 kB\nMemFree: 90 kB\nBuffers: 20 kB\nCached: 0 kB\n");
  ASSERT_TRUE(old);
  // 90 + 20 + 0 = 110 kB available out of 100; the unsigned difference would wrap to a huge
  // number, hence the 0 below.
  EXPECT_EQ(old->available, 110u * 1024);
  EXPECT_EQ(old->used, 0u);

  EXPECT_FALSE(ParseMemInfo("MemFree: 1 kB\n"));
}

TEST(MountInfoTest, ParsesAndPicksDisks) {
  // Only the second line carries an optional field ("shared:1") before the dash, so type and
  // source have to be found from the dash, not by a fixed column.
  const char* text =
      "26 32 0:24 / /proc rw,relatime - proc proc rw\n"
      "32 2 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
      "33 32 254:0 /var/lib/docker/hosts /etc/hosts rw - ext4 /dev/vda rw\n"
      "34 32 254:1 / /mnt/my\\040disk rw - xfs /dev/vdb1 rw\n"
      "35 32 254:1 / /srv/again rw - xfs /dev/vdb1 rw\n"
      "36 28 0:27 / /dev/shm rw - tmpfs tmpfs rw\n"
      "37 32 0:50 / /data rw - nfs4 server:/export rw\n"
      "garbage\n";
  auto mounts = ParseMountInfo(text);
  ASSERT_EQ(mounts.size(), 7u);
  EXPECT_EQ(mounts[1].source, "/dev/vda");
  EXPECT_EQ(mounts[1].fstype, "ext4");
  EXPECT_EQ(mounts[3].mount_point, "/mnt/my disk");

  std::vector<std::string> points;
  // Seven mounts go in and three come out, in table order. The nfs4 mount stays because its type
  // is not counted as virtual, although its source is a server.
  for (const auto& m : DiskMounts(mounts)) points.push_back(m.mount_point);
  // A bind mount of a file, a second mount of the same device and the
  // virtual file systems are no disks of their own.
  EXPECT_EQ(points, (std::vector<std::string>{"/", "/mnt/my disk", "/data"}));
}

// The readers answer with this machine's facts.
TEST(SystemFactsTest, ReadThisMachine) {
  auto host = ReadHostInfo();
  ASSERT_TRUE(host) << host.error().message();
  EXPECT_FALSE(host->kernel_version.empty());
  EXPECT_FALSE(host->kernel_arch.empty());

  auto cpus = ReadCPUInfo();
  ASSERT_TRUE(cpus) << cpus.error().message();
  auto count = LogicalCPUCount();
  ASSERT_TRUE(count);
  EXPECT_GE(*count, 1);

  auto mem = ReadMemoryStats();
  ASSERT_TRUE(mem) << mem.error().message();
  EXPECT_GT(mem->total, 0u);
  EXPECT_LE(mem->used, mem->total);

  EXPECT_TRUE(ReadLoadAverage());

  auto disks = ReadLogicalDisks();
  ASSERT_TRUE(disks) << disks.error().message();
  // An empty list passes as well, since a machine may show no disk that qualifies.
  for (const auto& d : *disks) EXPECT_FALSE(IsVirtualFileSystem(d.fstype)) << d.caption;
}

TEST(AccountsTest, ListsNormalAccountsOnly) {
  auto names = LocalAccountNames();
  ASSERT_TRUE(names) << names.error().message();
  for (const auto& n : *names) EXPECT_NE(n, "nobody");
}

// The lookup must fail with this particular error, so that a caller can tell an absent value from
// other failures.
TEST(RegistryTest, FindsNothingHere) {
  auto v = ReadLocalMachineString("SOFTWARE\\Vendor", "Value");
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Is(ErrNoRegistryValue));
}

}  // namespace
}  // namespace os
