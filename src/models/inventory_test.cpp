/*
 * Pins the JSON form of the inventory records and of SystemInfo by comparing encoded text with
 * exact strings. The first test covers the single records and one full round trip, the second the
 * difference between an unset member and an empty one, and the third the order of the SystemInfo
 * keys. A renamed key, a changed order or a newly omitted member in a field list makes a test here
 * fail.
 */
#include <gtest/gtest.h>

#include "models/inventory.h"
#include "models/system_info.h"

namespace models {
namespace {

// Every field is written under its exact key, empty or not, and read back.
TEST(InventoryJsonTest, RecordsWriteEveryKey) {
  EXPECT_EQ(Encode(System{}), R"({"platform":"","family":"","codename":"","version":"","build":""})");
  EXPECT_EQ(Encode(Kernel{.version = "6.1.0", .arch = "x86_64"}), R"({"version":"6.1.0","arch":"x86_64"})");
  // usage_percent is not given and stays 0, yet it is written as 0.0 because it is a double, while
  // the integer cores is written as plain 8.
  EXPECT_EQ(Encode(CPU{.vendor = "GenuineIntel", .model = "Xeon", .cores = 8, .frequency = 2400.5}),
            R"({"vendor_name":"GenuineIntel","model_name":"Xeon","cores":8,"frequency":2400.5,"usage_percent":0.0})");
  EXPECT_EQ(Encode(Memory{.total = 4, .used = 3, .cached = 2, .buffered = 1}),
            R"({"total":4,"used":3,"cached":2,"buffered":1})");
  EXPECT_EQ(Encode(Disk{.path = "C:", .used = 1, .free = 2, .total = 3, .alias = "C:", .fstype = "NTFS"}),
            R"({"path":"C:","used":1,"free":2,"total":3,"alias":"C:","fstype":"NTFS"})");
  // The path holds one backslash. JSON escapes it as two, and the raw string literal of the
  // expected text shows both as they are.
  EXPECT_EQ(Encode(Volatile{.path = "R:\\", .fstype = "ramdisk", .size = 9}),
            R"({"path":"R:\\","type":"ramdisk","size":9})");
  // The shell is expected under "bin", and the two counters that were not set appear as 0.
  EXPECT_EQ(Encode(SystemUser{.username = "ann", .path = "/home/ann", .shell = "/bin/sh"}),
            R"({"username":"ann","path":"/home/ann","bin":"/bin/sh","size":0,"files_count":0})");
  EXPECT_EQ(Encode(Service{.name = "sshd", .state = "running"}), R"({"name":"sshd","state":"running","enabled":false})");
  EXPECT_EQ(Encode(ArpEntry{.ip_address = "10.0.0.1", .mac_address = "AA:BB", .interface_name = "eth0"}),
            R"({"ip_address":"10.0.0.1","mac_address":"AA:BB","interface":"eth0"})");
  EXPECT_EQ(Encode(NetworkInterface{}),
            R"({"name":"","mac_address":"","addresses":[],"dns_servers":[],"gateway":"","mtu":0,"flags":[],)"
            R"("properties":{}})");

  // Every member gets a value other than its default, including the nested address, so a member
  // lost on the way out or back makes the comparison below fail.
  NetworkInterface nic{.name = "eth0",
                       .mac_address = "02:42:ac:11:00:02",
                       .addresses = {{.address = "10.1.2.3/8", .family = "IPv4", .scope = "private"}},
                       .dns_servers = {"10.0.0.53"},
                       .gateway = "10.0.0.1",
                       .mtu = 1500,
                       .flags = {"up", "broadcast"},
                       .properties = {{"index", "2"}, {"primary", "true"}}};
  auto back = Decode<NetworkInterface>(Encode(nic));
  // Dereferencing back needs a value, so a decode error ends the test here and prints its message.
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, nic);
}

// Users that could not be listed are left out, while an empty list is
// written; the two update error texts are written (empty too) once set.
TEST(SystemInfoJsonTest, OptionalMembers) {
  // Nothing is set, so the members checked below hold no value at all and their keys must be
  // missing from the text.
  SystemInfo unset;
  std::string text = Encode(unset);
  EXPECT_EQ(text.find("\"users\""), std::string::npos);
  EXPECT_EQ(text.find("\"updates\""), std::string::npos);
  EXPECT_EQ(text.find("update_scan_error"), std::string::npos);

  SystemInfo set;
  // emplace() without arguments gives the member a value that is an empty list, which is different
  // from having none: "users":[] has to appear.
  set.users.emplace();
  set.updates.emplace();
  // An empty text counts as set too, so both error keys are expected with "" as their value.
  set.update_scan_error = "";
  set.update_download_error = "";
  text = Encode(set);
  EXPECT_NE(text.find(R"("users":[])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("updates":[])"), std::string::npos) << text;
  // Both keys are searched as one piece of text, which also checks that they stand next to each
  // other in this order.
  EXPECT_NE(text.find(R"("update_scan_error":"","update_download_error":"")"), std::string::npos) << text;
}

TEST(SystemInfoJsonTest, KeysInOrder) {
  std::vector<std::string> keys;
  // The keys come from the field description rather than from encoded text, so optional members
  // are listed although no record is filled in.
  for (const auto& f : DescribeFields<SystemInfo>()) keys.push_back(f.key);
  const std::vector<std::string> want = {
      "name",        "uuid",          "description",  "key",           "group_uuid",
      "build_id",    "location",      "os",           "kernel",        "cpu",
      "memory",      "gateway_ip",    "gateway_mac",  "disks",         "volatiles",
      "mac_addresses", "ip_addresses", "dns_servers", "domain",        "users",
      "updates",     "packages",      "services",     "reboot_required", "network_interfaces",
      "cleanable_items", "containers", "docker_images", "arp_table", "licenses",
      "update_scan_error", "update_download_error"};
  // Comparing whole vectors makes order and number count: a key added, removed or moved among
  // these 32 fails the test, and the list above must then be changed with it.
  EXPECT_EQ(keys, want);
}

}  // namespace
}  // namespace models
