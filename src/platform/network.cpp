/*
 * Gathers the host's network interfaces, DNS settings, default gateway with its MAC address, and
 * ARP table. The free functions turn the text of scripts, tools and system files into records and
 * start no programs; the Network methods run the sources and pass their output on. DNS settings
 * and the ARP table are asked of PowerShell first and then of a tool or a system file, while the
 * gateway and its MAC address go the other way round. GetNetworkInfo joins interfaces, DNS
 * settings and gateway. GetGatewayMAC builds on GetGatewayIP and pings the gateway before it
 * consults the ARP table.
 */
#include "platform/network.h"

#include <algorithm>
#include <cctype>
#include <map>

#include <fmt/format.h>

#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "jobexec/jobexec.h"
#include "logger/logger.h"
#include "models/codec_json.h"
#include "os/firmware.h"
#include "os/netinfo.h"
#include "platform/tool.h"

namespace platform {

// The DNS script's answer.
struct DNSScriptAnswer {
  std::vector<std::string> servers;
  std::string domain;
};

constexpr auto CodecFields(models::codec::Tag<DNSScriptAnswer>) {
  using models::codec::Field;
  // The key names are those the DNS script gives its object, so a change to either side has to be
  // made in both.
  return models::codec::Record("DNSScriptAnswer", "DNS settings", Field{"DNSServers", &DNSScriptAnswer::servers},
                               Field{"Domain", &DNSScriptAnswer::domain});
}

}  // namespace platform

QUORVEL_CODEC_DEFINE(platform::DNSScriptAnswer);

namespace platform {

const char kFamilyIPv4[] = "IPv4";
const char kFamilyIPv6[] = "IPv6";
const char kScopeLoopback[] = "loopback";
const char kScopeLinkLocal[] = "link-local";
const char kScopePrivate[] = "private";
const char kScopeGlobal[] = "global";
const char kPropertyIndex[] = "index";
const char kPropertyPrimary[] = "primary";
const char kPrimaryValue[] = "true";
const char kPlaceholderMAC[] = "00:00:00:00:00:00";
const char kBroadcastMAC[] = "FF:FF:FF:FF:FF:FF";

namespace {

constexpr std::size_t kMaxTable = 4u << 20;

// The @( ) keeps the servers an array even when there is only one, which is the shape the
// decoder's list field needs.
constexpr std::string_view kDNSScript =
    "$s = @(Get-DnsClientServerAddress -AddressFamily IPv4 | Select-Object -ExpandProperty ServerAddresses | "
    "Select-Object -Unique); $d = (Get-CimInstance -ClassName Win32_ComputerSystem).Domain; "
    "[pscustomobject]@{ DNSServers = $s; Domain = $d } | ConvertTo-Json -Compress";
// Sorted by metric, so the default route with the lowest one supplies the next hop.
constexpr std::string_view kGatewayScript =
    "(Get-NetRoute -DestinationPrefix '0.0.0.0/0' | Sort-Object RouteMetric | Select-Object -First 1).NextHop";
// {} is the gateway address in canonical dotted form (digits and dots only).
constexpr std::string_view kGatewayMACScript =
    "(Get-NetNeighbor -IPAddress '{}' -AddressFamily IPv4 | Select-Object -First 1).LinkLayerAddress";
// A single neighbour is printed as a bare object instead of an array, and none as nothing at all;
// ParseArpScript accepts the first and GetArpTable deals with the second.
constexpr std::string_view kArpScript =
    "Get-NetNeighbor -AddressFamily IPv4 | Where-Object { $_.State -ne 'Unreachable' } | "
    "Select-Object IPAddress,LinkLayerAddress,InterfaceAlias | ConvertTo-Json -Compress";

// The ARP tool's section marker, column title and broadcast entries.
constexpr std::string_view kArpInterfaceMarker = "Interface:";
constexpr std::string_view kArpColumnTitle = "Internet Address";
// In the tool's own spelling, lower case with dashes, because ParseArpCommand compares it before
// it changes dashes to colons.
constexpr std::string_view kArpExcluded = "ff-ff-ff-ff-ff-ff";

// Calls fn with each line, without its newline. "a\nb\n" gives a and b and no empty line after
// them. A carriage return stays on the line, and fn cannot stop the walk, so callers that want
// only the first match check for it themselves.
template <class Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Splits at runs of blanks, so no field is ever empty, and the carriage return of a Windows line
// is dropped. The fields are views into the line and must not outlive its text.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    std::size_t b = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > b) out.push_back(line.substr(b, i - b));
  }
  return out;
}

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Upper case with colons.
std::string NormaliseMAC(std::string_view mac) {
  // This is the form that kPlaceholderMAC and kBroadcastMAC are written in; IsUsableMAC compares
  // exactly, so text has to pass through here first. " aa-bb-cc-dd-ee-ff\r\n" becomes
  // AA:BB:CC:DD:EE:FF.
  std::string out = AsciiUpper(base::TrimSpace(mac));
  std::replace(out.begin(), out.end(), '-', ':');
  return out;
}

std::string NoPrefixLength(std::string_view address) { return std::string(address.substr(0, address.find('/'))); }

}  // namespace

std::optional<std::string> CanonicalIPv4(std::string_view text) {
  std::array<unsigned, 4> part{};
  std::size_t i = 0;
  for (int n = 0; n < 4; ++n) {
    if (n > 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    std::size_t b = i;
    unsigned v = 0;
    // At most three digits are read, so v stays below 1000 and cannot overflow. A fourth digit is
    // left over and then fails as a missing dot or as trailing text.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - b < 3) {
      v = v * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    std::size_t len = i - b;
    if (len == 0 || v > 255 || (len > 1 && text[b] == '0')) return std::nullopt;
    part[static_cast<std::size_t>(n)] = v;
  }
  if (i != text.size()) return std::nullopt;
  return fmt::format("{}.{}.{}.{}", part[0], part[1], part[2], part[3]);
}

models::IPAssignment ClassifyIPAddress(std::string_view text) {
  if (text.empty()) return {};
  models::IPAssignment a;
  a.address = std::string(text);
  a.family = text.find(':') != std::string_view::npos ? kFamilyIPv6 : kFamilyIPv4;
  auto starts = [&](std::string_view p) { return HasPrefix(text, p); };
  if (starts("127.") || starts("::1")) {
    a.scope = kScopeLoopback;
  } else if (starts("169.254.") || starts("fe80:")) {
    a.scope = kScopeLinkLocal;
  } else {
    bool priv = starts("10.") || starts("192.168.");
    for (int second = 16; !priv && second <= 31; ++second) priv = starts(fmt::format("172.{}.", second));
    a.scope = priv ? kScopePrivate : kScopeGlobal;
  }
  return a;
}

std::vector<models::NetworkInterface> BuildInterfaces(const std::vector<os::NetInterface>& list,
                                                      const std::optional<std::string>& primary_mac) {
  std::vector<models::NetworkInterface> out;
  out.reserve(list.size());
  for (const auto& n : list) {
    models::NetworkInterface r;
    r.name = n.name;
    r.mac_address = n.hardware_addr;
    for (const auto& addr : n.addresses) {
      auto a = ClassifyIPAddress(addr);
      if (!a.address.empty()) r.addresses.push_back(std::move(a));
    }
    r.mtu = n.mtu;
    r.flags = n.flags;
    r.properties[kPropertyIndex] = std::to_string(n.index);
    out.push_back(std::move(r));
  }
  // Names are compared as text, so eth10 comes before eth2. Sorting has to precede the search for
  // the primary interface, because the first match in this order wins.
  std::stable_sort(out.begin(), out.end(),
                   [](const models::NetworkInterface& a, const models::NetworkInterface& b) { return a.name < b.name; });
  if (primary_mac) {
    // Both sides are compared in lower case, and dashes in the wanted address become colons, so
    // AA-BB-CC-DD-EE-FF finds aa:bb:cc:dd:ee:ff. Of several interfaces that share the address only
    // the first is marked; without a match none is.
    std::string want = base::AsciiLower(*primary_mac);
    std::replace(want.begin(), want.end(), '-', ':');
    for (auto& r : out) {
      if (base::AsciiLower(r.mac_address) == want) {
        r.properties[kPropertyPrimary] = kPrimaryValue;
        break;
      }
    }
  }
  return out;
}

base::Result<DNSSettings> ParseDNSScript(std::string_view output) {
  auto a = models::Decode<DNSScriptAnswer>(output, {.ignore_key_case = true});
  if (!a) return base::Fail(a.error());
  return DNSSettings{std::move(a->servers), std::move(a->domain)};
}

std::vector<std::string> NameServersFromLookup(std::string_view output, std::string_view marker) {
  std::vector<std::string> out;
  // An empty marker would be found in every line, and the last word of each would pass for a
  // server.
  if (marker.empty()) return out;
  ForEachLine(output, [&](std::string_view line) {
    if (line.find(marker) == std::string_view::npos) return;
    auto f = Fields(line);
    if (f.size() < 2) return;
    std::string_view last = base::TrimSpace(f.back());
    if (last.empty() || last == "127.0.0.1") return;
    out.emplace_back(last);
  });
  return out;
}

std::vector<std::string> NameServersFromResolvConf(std::string_view text) {
  std::vector<std::string> out;
  ForEachLine(text, [&](std::string_view line) {
    auto f = Fields(line);
    if (f.size() < 2 || f[0] != "nameserver" || f[1] == "127.0.0.1") return;
    out.emplace_back(f[1]);
  });
  return out;
}

std::optional<std::string> GatewayFromRouteOutput(std::string_view output) {
  std::optional<std::string> gw;
  ForEachLine(output, [&](std::string_view line) {
    if (gw) return;
    auto f = Fields(line);
    if (f.size() < 3 || f[0] != "0.0.0.0" || f[1] != "0.0.0.0") return;
    gw = CanonicalIPv4(f[2]);
  });
  return gw;
}

// Expects the form NormaliseMAC produces. Refuses empty text, the all-zero and broadcast
// addresses, repeated groups and group addresses. Text that does not split into six groups is not
// examined further; the callers here have already required 17 characters.
bool IsUsableMAC(std::string_view mac, std::string_view gateway) {
  if (mac.empty()) return false;
  if (mac == kPlaceholderMAC || mac == kBroadcastMAC) {
    logger::Debugf("placeholder MAC address for gateway {}", gateway);
    return false;
  }
  std::vector<std::string_view> groups;
  std::string_view rest = mac;
  while (true) {
    auto colon = rest.find(':');
    groups.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (groups.size() != 6) return true;
  // The second to sixth groups are compared with each other and the first is ignored, so
  // 02:11:11:11:11:11 is refused.
  if (std::all_of(groups.begin() + 2, groups.end(), [&](std::string_view g) { return g == groups[1]; })) {
    logger::Warnf("MAC address {} of gateway {} looks synthetic; ignoring it", tool::Printable(mac), gateway);
    return false;
  }
  const std::string_view first = groups[0];
  // Both characters are checked beforehand because stoul throws on text that is not a number.
  if (first.size() == 2 && std::isxdigit(static_cast<unsigned char>(first[0])) &&
      std::isxdigit(static_cast<unsigned char>(first[1]))) {
    unsigned v = static_cast<unsigned>(std::stoul(std::string(first), nullptr, 16));
    // The lowest bit of the first byte marks a group address, which no single gateway has: 01 has
    // it set, 02 does not.
    if (v & 1u) {
      logger::Debugf("MAC address {} of gateway {} is a group address", tool::Printable(mac), gateway);
      return false;
    }
  }
  return true;
}

std::optional<std::string> MACFromArpOutput(std::string_view output, std::string_view ip) {
  std::optional<std::string> mac;
  ForEachLine(output, [&](std::string_view line) {
    if (mac) return;
    auto f = Fields(line);
    // The address field itself, not a line that merely contains the text:
    // 192.168.1.1 must not match the entry of 192.168.1.10.
    if (f.size() < 2 || f[0] != ip) return;
    std::string candidate = NormaliseMAC(f[1]);
    // Six pairs of digits and five colons make 17 characters. An unusable entry leaves mac empty,
    // so a later line for the same address can still supply one.
    if (candidate.size() == 17 && IsUsableMAC(candidate, ip)) mac = std::move(candidate);
  });
  return mac;
}

base::Result<std::vector<models::ArpEntry>> ParseArpScript(std::string_view output) {
  auto doc = base::ParseJson(output);
  if (!doc) return base::Fail(doc.error());
  std::vector<models::ArpEntry> out;
  // A missing key and a value that is not a string, such as null, both come back as empty text,
  // and add then drops the entry.
  auto text = [](const base::Json& obj, const char* key) -> std::string {
    // Keys are matched without regard to letter case, as PowerShell does.
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      if (base::AsciiLower(it.key()) == base::AsciiLower(key)) {
        return it.value().is_string() ? it.value().get<std::string>() : std::string();
      }
    }
    return {};
  };
  auto add = [&](const base::Json& obj) {
    if (!obj.is_object()) return;
    models::ArpEntry e;
    e.ip_address = text(obj, "IPAddress");
    e.mac_address = text(obj, "LinkLayerAddress");
    e.interface_name = text(obj, "InterfaceAlias");
    if (!e.ip_address.empty() && !e.mac_address.empty()) out.push_back(std::move(e));
  };
  // Only text that is not JSON is an error. A value that is neither an array nor an object, like
  // an array element that is no object, just adds nothing.
  if (doc->is_array()) {
    for (const auto& el : *doc) add(el);
  } else {
    add(*doc);
  }
  return out;
}

std::vector<models::ArpEntry> ParseArpCommand(std::string_view output) {
  std::vector<models::ArpEntry> out;
  std::string current;
  ForEachLine(output, [&](std::string_view line) {
    line = base::TrimSpace(line);
    if (HasPrefix(line, kArpInterfaceMarker)) {
      auto f = Fields(line);
      if (f.size() >= 2) current = std::string(f[1]);
      return;
    }
    if (line.empty() || HasPrefix(line, kArpColumnTitle)) return;
    auto f = Fields(line);
    if (f.size() < 3 || f[1].empty() || f[1].find(kArpExcluded) != std::string_view::npos) return;
    models::ArpEntry e;
    e.ip_address = std::string(f[0]);
    e.mac_address = std::string(f[1]);
    std::replace(e.mac_address.begin(), e.mac_address.end(), '-', ':');
    e.interface_name = current;
    out.push_back(std::move(e));
  });
  return out;
}

// --- The facet --------------------------------------------------------------

std::string Network::SysfsRoot() const { return opts_.sysfs_root.empty() ? os::SysfsRoot() : opts_.sysfs_root; }

std::string Network::RouteTable() const {
  return opts_.route_table.empty() ? os::RouteTablePath(SysfsRoot()) : opts_.route_table;
}

// Takes the first source that applies and does not merge them. The domain comes from the script
// alone and is empty otherwise. A configured lookup tool that fails leaves the servers empty; the
// resolver file is read only when no tool is configured.
DNSSettings Network::DNSSettingsOf(const base::Context& ctx) {
  auto run = jobexec::RunPowerShell(kDNSScript, opts_.powershell);
  if (run.ok()) {
    if (auto dns = ParseDNSScript(base::TrimSpace(run.output))) return std::move(*dns);
  }
  DNSSettings s;
  if (!opts_.name_lookup_tool.empty()) {
    // Without arguments the tool would read commands from its standard
    // input; the runner gives it /dev/null and a deadline.
    auto lookup = tool::RunTool(ctx, opts_.name_lookup_tool, opts_);
    if (lookup.ok()) s.servers = NameServersFromLookup(lookup.out, opts_.name_lookup_marker);
    return s;
  }
  if (auto conf = base::ReadFile(opts_.resolver_config, 1u << 20)) s.servers = NameServersFromResolvConf(*conf);
  return s;
}

base::Result<NetworkInfo> Network::GetNetworkInfo(const base::Context& ctx) {
  auto list = os::ListInterfaces(SysfsRoot());
  // Only this failure ends the call. Without a primary address, DNS settings or a gateway the
  // interfaces are still returned, with those values left out or empty.
  if (!list) return base::Fail(base::Error::Wrap(list.error(), "list network interfaces"));
  std::optional<std::string> primary;
  if (auto mac = identity_.PrimaryMACAddress()) primary = *mac;
  NetworkInfo info;
  info.interfaces = BuildInterfaces(*list, primary);
  DNSSettings dns = DNSSettingsOf(ctx);
  std::string gateway;
  if (auto gw = GetGatewayIP(ctx)) gateway = *gw;
  for (auto& r : info.interfaces) {
    r.dns_servers = dns.servers;
    r.gateway = gateway;
  }
  // Moved only after the loop above, which copies the list into every interface.
  info.dns_servers = std::move(dns.servers);
  info.domain = std::move(dns.domain);
  return info;
}

base::Result<std::string> Network::GatewayFromPowerShell() {
  auto run = jobexec::RunPowerShell(kGatewayScript, opts_.powershell);
  if (!run.ok()) return base::Fail(base::Error::Wrap(*run.error, "gateway script"));
  std::string_view out = base::TrimSpace(run.output);
  if (out.empty() || out == "0.0.0.0") return base::Fail("no default gateway");
  auto ip = CanonicalIPv4(out);
  if (!ip) return base::Fail("the gateway script printed no IPv4 address");
  return *ip;
}

// Reads the routing table with the configured tool or, if there is none, from the system's file. A
// table that is read but names no usable gateway leads to the script; a table that cannot be read
// is an error and the script is not tried.
base::Result<std::string> Network::GetGatewayIP(const base::Context& ctx) {
  if (!opts_.route_tool.empty()) {
    auto run = tool::RunTool(ctx, opts_.route_tool, opts_);
    if (!run.ok()) return base::Fail(base::Error::Wrap(*run.error, "read the routing table"));
    if (auto gw = GatewayFromRouteOutput(run.out)) return *gw;
  } else {
    auto gw = os::DefaultGateway(RouteTable());
    if (gw) {
      // The table's number is always an address; the canonical text is
      // what the rest of the agent passes on.
      if (auto ip = CanonicalIPv4(*gw)) return *ip;
    } else if (!gw.error().Is(os::ErrNoDefaultGateway)) {
      return base::Fail(base::Error::Wrap(gw.error(), "read the routing table"));
    }
  }
  return GatewayFromPowerShell();
}

// The neighbour table holds only hosts the system has lately dealt with, so this gives the gateway
// a chance to appear there before MACFromARP looks. The outcome is ignored: a gateway that does
// not answer pings may still have an entry.
void Network::PingGateway(const base::Context& ctx, const std::string& ip) {
  if (opts_.ping_tool.empty()) return;
  std::vector<std::string> argv = opts_.ping_tool;
  argv.push_back(ip);
  (void)tool::RunTool(ctx, argv, opts_);
}

base::Result<std::string> Network::MACFromARP(const base::Context& ctx, const std::string& ip) {
  if (!opts_.arp_tool.empty()) {
    std::vector<std::string> argv = opts_.arp_tool;
    argv.push_back(ip);
    auto run = tool::RunTool(ctx, argv, opts_);
    if (!run.ok()) return base::Fail(base::Error::Wrap(*run.error, "ARP lookup"));
    auto mac = MACFromArpOutput(run.out, ip);
    if (!mac) return base::Failf("no usable ARP entry for {}", ip);
    return *mac;
  }
  auto table = (opts_.arp_table.empty() ? os::ReadArpTable() : os::ReadArpTable(opts_.arp_table));
  if (!table) return base::Fail(base::Error::Wrap(table.error(), "ARP lookup"));
  // An unusable entry does not end the search, as the same address may be listed again for another
  // device.
  for (const auto& n : *table) {
    if (n.ip_address != ip) continue;
    std::string candidate = NormaliseMAC(n.hw_address);
    if (candidate.size() == 17 && IsUsableMAC(candidate, ip)) return candidate;
  }
  return base::Failf("no usable ARP entry for {}", ip);
}

base::Result<std::string> Network::MACFromPowerShell(const std::string& ip) {
  // Only an address in canonical form reaches the script text.
  auto canonical = CanonicalIPv4(ip);
  if (!canonical) return base::Fail("the gateway is not an IPv4 address");
  // The only script passed through fmt, so a literal brace added to it would have to be doubled;
  // the other scripts contain single braces and are run as they stand.
  auto run = jobexec::RunPowerShell(fmt::format(fmt::runtime(kGatewayMACScript), *canonical), opts_.powershell);
  if (!run.ok()) return base::Fail(base::Error::Wrap(*run.error, "gateway MAC script"));
  std::string mac = NormaliseMAC(run.output);
  if (mac.size() != 17 || !IsUsableMAC(mac, *canonical)) return base::Fail("the gateway MAC script printed no usable address");
  return mac;
}

base::Result<std::string> Network::GetGatewayMAC(const base::Context& ctx) {
  std::string ip = QV_TRY(GetGatewayIP(ctx));
  PingGateway(ctx, ip);
  auto arp = MACFromARP(ctx, ip);
  if (arp) return *arp;
  auto script = MACFromPowerShell(ip);
  if (script) return *script;
  // Both reasons are logged here because the error returned below names only the gateway.
  logger::Debugf("gateway MAC: ARP: {}; script: {}", tool::Printable(arp.error().message(), 500),
                 tool::Printable(script.error().message(), 500));
  return base::Failf("the MAC address of gateway {} is unavailable", ip);
}

// A failing tool or an unreadable table gives a warning and an empty list instead of an error. As
// GetArpTable ends here whenever its script is of no use, it does not fail either.
base::Result<std::vector<models::ArpEntry>> Network::ArpTableFromCommand(const base::Context& ctx) {
  std::vector<models::ArpEntry> out;
  if (!opts_.arp_tool.empty()) {
    auto run = tool::RunTool(ctx, opts_.arp_tool, opts_);
    if (!run.ok()) {
      logger::Warnf("ARP tool failed: {}", tool::Printable(run.error->message(), 500));
      return out;
    }
    out = ParseArpCommand(run.out);
  } else {
    auto table = (opts_.arp_table.empty() ? os::ReadArpTable() : os::ReadArpTable(opts_.arp_table));
    if (!table) {
      logger::Warnf("neighbour table unreadable: {}", table.error());
      return out;
    }
    // As the ARP tool does, name each neighbour's interface by its own address.
    std::map<std::string, std::string> own;
    if (auto list = os::ListInterfaces(SysfsRoot())) {
      for (const auto& n : *list) {
        for (const auto& a : n.addresses) {
          if (a.find(':') == std::string::npos) {
            own.emplace(n.name, NoPrefixLength(a));
            break;
          }
        }
      }
    }
    for (const auto& n : *table) {
      auto it = own.find(n.device);
      out.push_back({.ip_address = n.ip_address,
                     .mac_address = n.hw_address,
                     .interface_name = it != own.end() ? it->second : n.device});
    }
  }
  logger::Debugf("ARP table (command): {} entries", out.size());
  return out;
}

base::Result<std::vector<models::ArpEntry>> Network::GetArpTable(const base::Context& ctx) {
  logger::Debugf("reading the ARP table");
  auto run = jobexec::RunPowerShell(kArpScript, opts_.powershell);
  if (!run.ok()) {
    logger::Warnf("ARP script failed: {}", tool::Printable(run.error->message(), 500));
    return ArpTableFromCommand(ctx);
  }
  std::string_view out = base::TrimSpace(run.output);
  // Nothing printed is treated like a failed script, and the other source gets its turn. Once the
  // output is valid JSON other than "[]", its entries are final, even if none is complete enough
  // to keep.
  if (out.empty() || out == "[]") {
    logger::Debugf("ARP script printed no entries");
    return ArpTableFromCommand(ctx);
  }
  auto entries = ParseArpScript(out);
  if (!entries) {
    logger::Warnf("ARP script output unreadable: {}", entries.error());
    return ArpTableFromCommand(ctx);
  }
  logger::Debugf("ARP table: {} entries", entries->size());
  return std::move(*entries);
}

}  // namespace platform
