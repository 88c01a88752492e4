/*
 * Checks network fact gathering at two levels. The free parsers run on literal text and on
 * recorded tool output, mostly as tables of input and expected result, so a new case is one more
 * row. The NetworkTest cases then build the whole facet on written table files and small shell
 * scripts that stand in for the system's tools, and follow a fact through source, parser and
 * fallback. Each facet keeps its own copy of the options, so a test that changes an option builds
 * a new facet to see the effect.
 */
#include "platform/network.h"

#include <chrono>

#include <gtest/gtest.h>

#include "os/netinfo.h"
#include "platform/facet_test_support.h"
#include "platform/files_commands.h"
#include "platform/identity.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testsupport::Fixture;

// Title line of the kernel's routing table. The tests append rows with the same tab-separated
// columns; used alone it is a readable table without any route.
constexpr char kRouteTitles[] = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// Accepted text comes back unchanged. Refusal covers near misses too: a trailing space, a prefix
// length, a fifth number, or text after a quote, which matters because the gateway's address is
// placed inside a script.
TEST(CanonicalIPv4Test, AcceptsOnlyDottedAddresses) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"192.168.1.1", "192.168.1.1"}, {"0.0.0.0", "0.0.0.0"},     {"255.255.255.255", "255.255.255.255"},
      {"On-link", nullptr},           {"", nullptr},              {"192.168.1", nullptr},
      {"192.168.1.1.1", nullptr},     {"256.1.1.1", nullptr},     {"192.168.001.1", nullptr},
      {"1.2.3.4 ", nullptr},          {"1.2.3.4'; calc", nullptr}, {"fe80::1", nullptr},
      {"1.2.3.4/24", nullptr},        {"1234.1.1.1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = CanonicalIPv4(c.in);
    if (c.want) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_FALSE(got) << *got;
    }
  }
}

TEST(ClassifyIPAddressTest, FamiliesAndScopes) {
  struct Case {
    const char* in;
    const char* family;
    const char* scope;
  };
  const Case cases[] = {
      {"127.0.0.1/8", kFamilyIPv4, kScopeLoopback},   {"::1", kFamilyIPv6, kScopeLoopback},
      {"::1/128", kFamilyIPv6, kScopeLoopback},       {"fe80::1", kFamilyIPv6, kScopeLinkLocal},
      {"169.254.3.4", kFamilyIPv4, kScopeLinkLocal},  {"10.1.2.3", kFamilyIPv4, kScopePrivate},
      {"192.168.1.10/24", kFamilyIPv4, kScopePrivate}, {"172.16.0.1", kFamilyIPv4, kScopePrivate},
      {"172.20.1.5/16", kFamilyIPv4, kScopePrivate},  {"172.31.255.1", kFamilyIPv4, kScopePrivate},
      {"172.15.0.1", kFamilyIPv4, kScopeGlobal},      {"172.32.0.1", kFamilyIPv4, kScopeGlobal},
      {"8.8.8.8", kFamilyIPv4, kScopeGlobal},         {"fd00::2/64", kFamilyIPv6, kScopeGlobal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto a = ClassifyIPAddress(c.in);
    EXPECT_EQ(a.address, c.in);  // the prefix length stays
    EXPECT_EQ(a.family, c.family);
    EXPECT_EQ(a.scope, c.scope);
  }
  EXPECT_EQ(ClassifyIPAddress(""), models::IPAssignment{});
}

// The input is deliberately out of name order, with team1 ahead of eth0. Both have the primary's
// MAC address, so marking before sorting would put the property on team1 instead of eth0.
TEST(BuildInterfacesTest, SortsAndMarksThePrimaryOnce) {
  std::vector<os::NetInterface> list = {
      {.name = "wlan0", .index = 3, .hardware_addr = "02:42:ac:11:00:03", .mtu = 1500, .flags = {"up"},
       .addresses = {"192.168.1.20/24", ""}},
      {.name = "team1", .index = 5, .hardware_addr = "02:42:AC:11:00:02", .mtu = 9000},
      {.name = "eth0", .index = 2, .hardware_addr = "02:42:ac:11:00:02", .mtu = 1500,
       .addresses = {"10.0.0.5/8", "fe80::1/64"}},
      {.name = "lo", .index = 1, .mtu = 65536, .flags = {"up", "loopback"}, .addresses = {"127.0.0.1/8"}},
  };
  // Two interfaces share the primary adapter's address (a team): only the
  // first in name order is marked, whatever the notation.
  auto out = BuildInterfaces(list, std::string("02-42-AC-11-00-02"));
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].name, "eth0");
  EXPECT_EQ(out[1].name, "lo");
  EXPECT_EQ(out[2].name, "team1");
  EXPECT_EQ(out[3].name, "wlan0");
  // Comparing whole maps also catches a property that should not be there, such as a second
  // primary mark on team1.
  EXPECT_EQ(out[0].properties, (std::map<std::string, std::string>{{"index", "2"}, {"primary", "true"}}));
  EXPECT_EQ(out[2].properties, (std::map<std::string, std::string>{{"index", "5"}}));
  EXPECT_EQ(out[0].addresses.size(), 2u);
  EXPECT_EQ(out[0].addresses[1].scope, kScopeLinkLocal);
  EXPECT_EQ(out[3].addresses.size(), 1u);  // the empty address is dropped
  EXPECT_EQ(out[1].mtu, 65536);

  auto none = BuildInterfaces(list, std::nullopt);
  for (const auto& r : none) EXPECT_EQ(r.properties.count("primary"), 0u) << r.name;
}

TEST(DNSTest, ScriptAndFallbacks) {
  auto dns = ParseDNSScript(Fixture("network/dns_script.json"));
  ASSERT_TRUE(dns) << dns.error().message();
  EXPECT_EQ(dns->servers, (std::vector<std::string>{"192.168.1.1", "1.1.1.1"}));
  EXPECT_EQ(dns->domain, "corp.example.com");
  EXPECT_FALSE(ParseDNSScript("{not json"));
  // This is well-formed JSON, but the servers are a plain string where a list is required; that is
  // an error, not a list of one.
  EXPECT_FALSE(ParseDNSScript(R"({"DNSServers": "1.1.1.1"})"));

  // The tool's own address line (127.0.0.1) never counts.
  EXPECT_EQ(NameServersFromLookup(Fixture("network/nslookup.txt"), "Address:"),
            (std::vector<std::string>{"192.168.1.1"}));
  // The marker is itself the last field of this line, so without the two-field minimum "Address:"
  // would be returned as a server.
  EXPECT_TRUE(NameServersFromLookup("Address:\n", "Address:").empty());

  // A commented-out entry, another keyword and an entry without a value all contribute nothing.
  // For the last line the address is taken and the trailing remark ignored. File order is kept.
  EXPECT_EQ(NameServersFromResolvConf("# nameserver 9.9.9.9\nsearch corp\nnameserver 10.255.255.53\n"
                                      "nameserver 127.0.0.1\nnameserver\nnameserver fd00::53 # v6\n"),
            (std::vector<std::string>{"10.255.255.53", "fd00::53"}));
}

TEST(GatewayFromRouteOutputTest, SkipsRoutesWithoutAnAddress) {
  struct Case {
    const char* name;
    std::string output;
    const char* want;
  };
  const Case cases[] = {
      // The first default route is on-link (a VPN): it names no gateway.
      {"on-link first", Fixture("network/route_print.txt"), "192.168.1.1"},
      {"on-link only", Fixture("network/route_print_onlink.txt"), nullptr},
      {"plain", "0.0.0.0 0.0.0.0 10.0.0.1 10.0.0.5 10\n", "10.0.0.1"},
      {"short line", "0.0.0.0 0.0.0.0\n", nullptr},
      {"not a default route", "10.0.0.0 255.0.0.0 10.0.0.1 10.0.0.5 10\n", nullptr},
      {"script text as gateway", "0.0.0.0 0.0.0.0 1.2.3.4';calc 10.0.0.5 10\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gw = GatewayFromRouteOutput(c.output);
    if (c.want) {
      ASSERT_TRUE(gw);
      EXPECT_EQ(*gw, c.want);
    } else {
      EXPECT_FALSE(gw) << *gw;
    }
  }
}

TEST(MACTest, UsableAddresses) {
  struct Case {
    const char* mac;
    bool usable;
  };
  // An odd first group marks a group address, hence 01 and 03 are refused. The last two rows pass
  // although one is short and one is not hexadecimal: this check covers neither length nor digits,
  // so a caller has to test the length itself, as MACFromArpOutput does.
  const Case cases[] = {
      {"A4:91:B1:0C:7E:55", true},  {"", false},
      {"00:00:00:00:00:00", false}, {"FF:FF:FF:FF:FF:FF", false},
      {"02:00:00:00:00:00", false}, {"A4:11:11:11:11:11", false},
      {"01:00:5E:00:00:01", false}, {"03:91:B1:0C:7E:55", false},
      {"A4:91:B1:0C:7E", true},     {"ZZ:91:B1:0C:7E:55", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mac);
    EXPECT_EQ(IsUsableMAC(c.mac, "192.168.1.1"), c.usable);
  }
}

TEST(MACTest, FromArpLookup) {
  const std::string lookup = Fixture("network/arp_lookup.txt");
  // The entry of 192.168.1.10 comes first and contains the text
  // "192.168.1.1": only the address field itself counts.
  EXPECT_EQ(MACFromArpOutput(lookup, "192.168.1.1"), std::optional<std::string>("A4:91:B1:0C:7E:55"));
  EXPECT_EQ(MACFromArpOutput(lookup, "192.168.1.10"), std::optional<std::string>("3C:22:FB:01:02:03"));
  EXPECT_EQ(MACFromArpOutput(lookup, "192.168.1.2"), std::nullopt);
  // Lower case with hyphens comes back upper case with colons; unusable
  // candidates are passed over.
  EXPECT_EQ(MACFromArpOutput("  10.0.0.1  01-00-5e-00-00-01 static\n  10.0.0.1  0a-1b-2c-3d-4e-5f dynamic\n",
                             "10.0.0.1"),
            std::optional<std::string>("0A:1B:2C:3D:4E:5F"));
  // Five groups make 14 characters, not 17, so the length test refuses an address that IsUsableMAC
  // alone would accept.
  EXPECT_EQ(MACFromArpOutput("10.0.0.1 0a-1b-2c-3d-4e\n", "10.0.0.1"), std::nullopt);
}

TEST(ArpTableTest, ScriptOutput) {
  struct Case {
    const char* name;
    std::string output;
    std::vector<models::ArpEntry> want;
  };
  // The script's MAC addresses keep their hyphens, unlike those from the ARP tool's listing. A
  // missing interface name does not drop an entry, while a value such as 42 is valid JSON and
  // gives an empty list.
  const Case cases[] = {
      {"array",
       Fixture("network/arp_script_array.json"),
       {{"192.168.1.1", "A4-91-B1-0C-7E-55", "Ethernet"}, {"10.66.0.1", "00-00-5E-00-01-01", ""}}},
      {"one object", Fixture("network/arp_script_object.json"), {{"192.168.1.1", "A4-91-B1-0C-7E-55", "Wi-Fi"}}},
      {"no usable object", Fixture("network/arp_script_unusable.json"), {}},
      {"another JSON value", "42", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseArpScript(c.output);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // Broken syntax is the error case, which keeps it distinct from a valid answer without entries.
  EXPECT_FALSE(ParseArpScript("[{oops"));
}

TEST(ArpTableTest, CommandOutput) {
  auto got = ParseArpCommand(Fixture("network/arp_all.txt"));
  const std::vector<models::ArpEntry> want = {
      {"192.168.1.1", "a4:91:b1:0c:7e:55", "192.168.1.20"},
      {"192.168.1.10", "3c:22:fb:01:02:03", "192.168.1.20"},
      {"224.0.0.22", "01:00:5e:00:00:16", "192.168.1.20"},
      {"10.66.0.1", "00:00:5e:00:01:01", "10.66.0.2"},
  };
  EXPECT_EQ(got, want);
  // Before the first section there is no interface.
  EXPECT_EQ(ParseArpCommand("10.0.0.1 AA-BB-CC-DD-EE-FF dynamic\n"),
            (std::vector<models::ArpEntry>{{"10.0.0.1", "AA:BB:CC:DD:EE:FF", ""}}));
}

class NetworkTest : public testsupport::FacetTest {
 protected:
  // Owns the options together with the objects built on them. Members are initialized in
  // declaration order, so opts must stay first and net last: net keeps references to the other
  // three. Network cannot be copied, so neither can this struct.
  struct Facet {
    explicit Facet(PlatformOptions o) : opts(std::move(o)), files(opts), identity(opts), net(opts, files, identity) {}
    PlatformOptions opts;
    FilesAndCommands files;
    Identity identity;
    Network net;
  };
};

// The Linux sources: routing table, neighbour table, resolver file, and the
// interfaces of this machine.
TEST_F(NetworkTest, SystemFiles) {
  PlatformOptions o = Options();
  // Addresses in this table are hexadecimal with the bytes reversed: 0102A8C0 read from the end is
  // C0 A8 02 01, or 192.168.2.1. The tun0 row is also a default route, comes first and has the
  // lower metric, but its gateway is zero, so it must be passed over.
  o.route_table = Write("route", std::string(kRouteTitles) +
                                     "tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"
                                     "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n");
  // The first address begins with the gateway's text, so a prefix match would return the wrong MAC
  // address. Device lo is used because it has a known address on the test machine.
  o.arp_table = Write("arp",
                      "IP address       HW type     Flags       HW address            Mask     Device\n"
                      "192.168.2.10     0x1         0x2         3c:22:fb:01:02:03     *        lo\n"
                      "192.168.2.1      0x1         0x2         a4:91:b1:0c:7e:55     *        lo\n"
                      "192.168.2.7      0x1         0x2         02:00:00:00:00:00     *        nosuch\n");
  o.resolver_config = Write("resolv.conf", "nameserver 192.168.2.1\nnameserver 127.0.0.1\n");
  Facet f(o);
  auto ctx = base::Context::Background();

  auto gw = f.net.GetGatewayIP(ctx);
  ASSERT_TRUE(gw) << gw.error().message();
  EXPECT_EQ(*gw, "192.168.2.1");
  auto mac = f.net.GetGatewayMAC(ctx);
  ASSERT_TRUE(mac) << mac.error().message();
  EXPECT_EQ(*mac, "A4:91:B1:0C:7E:55");

  auto arp = f.net.GetArpTable(ctx);
  ASSERT_TRUE(arp);
  ASSERT_EQ(arp->size(), 3u);
  // The device name is replaced by that interface's address, and the MAC address keeps its lower
  // case, while GetGatewayMAC upper-cased it above.
  EXPECT_EQ((*arp)[0], (models::ArpEntry{"192.168.2.10", "3c:22:fb:01:02:03", "127.0.0.1"}));
  // A device that cannot be found among the interfaces keeps its name instead of losing the entry.
  EXPECT_EQ((*arp)[2].interface_name, "nosuch");

  auto info = f.net.GetNetworkInfo(ctx);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->dns_servers, (std::vector<std::string>{"192.168.2.1"}));
  EXPECT_EQ(info->domain, "");
  bool lo = false;
  for (const auto& r : info->interfaces) {
    // The gateway and DNS servers belong to the machine as a whole and are repeated on each
    // interface record.
    EXPECT_EQ(r.gateway, "192.168.2.1");
    EXPECT_EQ(r.dns_servers, info->dns_servers);
    EXPECT_EQ(r.properties.count("index"), 1u);
    if (r.name == "lo") lo = true;
  }
  // Without this check an empty interface list would pass the loop above unnoticed.
  EXPECT_TRUE(lo);
  for (std::size_t i = 1; i < info->interfaces.size(); ++i) {
    EXPECT_LE(info->interfaces[i - 1].name, info->interfaces[i].name);
  }
}

TEST_F(NetworkTest, NoGateway) {
  PlatformOptions o = Options();
  Facet missing(o);
  auto ctx = base::Context::Background();
  // An unreadable routing table is an error of its own; the interface list
  // still comes, without a gateway.
  EXPECT_FALSE(missing.net.GetGatewayIP(ctx));
  auto info = missing.net.GetNetworkInfo(ctx);
  ASSERT_TRUE(info);
  for (const auto& r : info->interfaces) EXPECT_EQ(r.gateway, "");

  // A table without a default route asks the script, which answers 0.0.0.0.
  o.route_table = Write("route", std::string(kRouteTitles));
  o.powershell.program = Tool("pwsh", "echo 0.0.0.0");
  Facet zero(o);
  auto gw = zero.net.GetGatewayIP(ctx);
  ASSERT_FALSE(gw);
  EXPECT_NE(gw.error().message().find("no default gateway"), std::string::npos) << gw.error().message();
  o.powershell.program = Tool("pwsh2", "echo 10.1.1.1");
  Facet script(o);
  EXPECT_EQ(script.net.GetGatewayIP(ctx).value_or(""), "10.1.1.1");
  EXPECT_FALSE(script.net.GetGatewayMAC(ctx));
}

TEST_F(NetworkTest, WindowsTools) {
  PlatformOptions o = Options();
  o.route_tool = {FixtureTool("route", "network/route_print.txt")};
  // Tells the two uses apart by argument count: "-a" plus an address is a lookup, "-a" alone the
  // full listing.
  o.arp_tool = {Tool("arp", "if [ $# -eq 2 ]; then cat '" + testsupport::kFixtureDir +
                                "/network/arp_lookup.txt'; else cat '" + testsupport::kFixtureDir +
                                "/network/arp_all.txt'; fi"),
                "-a"};
  // Records its arguments. The default echo options are replaced by an empty argument list, so the
  // file should hold just the appended gateway address.
  o.ping_tool = {Tool("ping", "echo \"$@\" > '" + dir_ + "/pinged'")};
  Facet f(o);
  auto ctx = base::Context::Background();
  EXPECT_EQ(f.net.GetGatewayIP(ctx).value_or(""), "192.168.1.1");
  EXPECT_EQ(f.net.GetGatewayMAC(ctx).value_or(""), "A4:91:B1:0C:7E:55");
  EXPECT_EQ(base::ReadFile(dir_ + "/pinged").value_or(""), "192.168.1.1\n");
  auto arp = f.net.GetArpTable(ctx);
  ASSERT_TRUE(arp);
  EXPECT_EQ(arp->size(), 4u);

  // A failing route tool is the gateway's error; there is no fallback for it.
  o.route_tool = {Tool("route-fails", "exit 1")};
  Facet failing(o);
  EXPECT_FALSE(failing.net.GetGatewayIP(ctx));
}

// The name-lookup tool reads commands from standard input when it is given
// no arguments: it gets /dev/null, and a tool that hangs anyway is ended at
// the tool deadline.
TEST_F(NetworkTest, NameLookupToolIsBounded) {
  PlatformOptions o = Options();
  // Prints what its standard input is linked to in the form of a server line, so the parser
  // returns it as a server. The cat then reads to the end of input, which /dev/null gives at once;
  // an open terminal or pipe would block it.
  o.name_lookup_tool = {Tool("nslookup", "echo \"Address:  $(readlink /proc/$$/fd/0)\"; cat >/dev/null")};
  Facet f(o);
  auto dns = f.net.DNSSettingsOf(base::Context::Background());
  EXPECT_EQ(dns.servers, (std::vector<std::string>{"/dev/null"}));

  // A usable line is printed before the hang, so the empty result below shows that partial output
  // is discarded. With exec the sleep takes over the shell's process, leaving no child behind when
  // that process is killed.
  o.name_lookup_tool = {Tool("nslookup-hangs", "echo 'Address:  10.0.0.53'; exec sleep 60")};
  o.tool_timeout = 200ms;
  Facet hang(o);
  auto start = std::chrono::steady_clock::now();
  dns = hang.net.DNSSettingsOf(base::Context::Background());
  // The bound is loose for slow machines, yet well under the 60 seconds the tool would sleep if
  // the 200 ms deadline were ignored.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(dns.servers.empty());  // a killed tool counts as failed
}

// Only the gateway's canonical dotted text reaches the gateway-MAC script.
TEST_F(NetworkTest, GatewayMACScriptGetsOnlyAnAddress) {
  PlatformOptions o = Options();
  const std::string seen = dir_ + "/script";
  // The loop leaves the last argument in a variable, which is the script text, and saves it to a
  // file. The answer is lower case with hyphens, so the expected result also proves the
  // conversion.
  o.powershell.program = Tool("pwsh", "for a; do last=\"$a\"; done; printf '%s' \"$last\" > '" + seen +
                                          "'; echo a4-91-b1-0c-7e-55");
  Facet f(o);
  auto mac = f.net.MACFromPowerShell("192.168.1.1");
  ASSERT_TRUE(mac) << mac.error().message();
  EXPECT_EQ(*mac, "A4:91:B1:0C:7E:55");
  auto script = base::ReadFile(seen);
  ASSERT_TRUE(script);
  EXPECT_NE(script->find("-IPAddress '192.168.1.1'"), std::string::npos) << *script;

  // Removes the record of the first run, so that a file found at the end could only come from one
  // of the refused calls.
  ASSERT_EQ(::unlink(seen.c_str()), 0);
  // The quote in this text would end the script's quoted address and turn the rest into commands,
  // so it must be refused before a script is built.
  EXPECT_FALSE(f.net.MACFromPowerShell("1.2.3.4'; Remove-Item C:\\ -Recurse; '"));
  EXPECT_FALSE(f.net.MACFromPowerShell("On-link"));
  EXPECT_FALSE(base::FileExists(seen));  // the script never ran
}

}  // namespace
}  // namespace platform
