#pragma once
// Network facts: the interfaces with their addresses, the DNS servers and
// domain, the default gateway's IP and MAC addresses, and the ARP table.
//
// The parsers of the tools' and scripts' output are free functions beside
// the facet, so tests run them on fixtures of the real tools' output.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/files_commands.h"
#include "platform/identity.h"
#include "platform/options.h"
#include "platform/types.h"

namespace os {
struct NetInterface;
}

namespace platform {

// Family and scope texts of an address.
extern const char kFamilyIPv4[];
extern const char kFamilyIPv6[];
extern const char kScopeLoopback[];
extern const char kScopeLinkLocal[];
extern const char kScopePrivate[];
extern const char kScopeGlobal[];
// The interface properties: its index on every interface, and the primary
// property (value kPrimaryValue) on the primary adapter's interface.
extern const char kPropertyIndex[];
extern const char kPropertyPrimary[];
extern const char kPrimaryValue[];
// MAC addresses that stand for none.
extern const char kPlaceholderMAC[];
extern const char kBroadcastMAC[];

// The dotted IPv4 address of `text` in its canonical form (four decimal
// numbers 0-255 without leading zeros), or nullopt when `text` is anything
// else ("On-link", a name, an IPv6 address, "192.168.001.1").
std::optional<std::string> CanonicalIPv4(std::string_view text);

// Family and scope of an address text (a prefix length may follow). Empty
// text gives an empty record.
models::IPAssignment ClassifyIPAddress(std::string_view text);

// The interface records of an interface list: addresses classified,
// the index property set, sorted by name, and the primary property on the
// first interface whose MAC address equals `primary_mac` (any notation).
std::vector<models::NetworkInterface> BuildInterfaces(const std::vector<os::NetInterface>& list,
                                                      const std::optional<std::string>& primary_mac);

// DNS servers of the DNS script's output {"DNSServers": [...], "Domain": "..."}.
struct DNSSettings {
  std::vector<std::string> servers;
  std::string domain;
};
base::Result<DNSSettings> ParseDNSScript(std::string_view output);
// The servers of the name-lookup tool's output: the last field of each line
// that contains `marker` and has at least two fields, unless it is
// "127.0.0.1".
std::vector<std::string> NameServersFromLookup(std::string_view output, std::string_view marker);
// The "nameserver" entries of a resolver configuration file, "127.0.0.1" left out.
std::vector<std::string> NameServersFromResolvConf(std::string_view text);

// The gateway of the route tool's output: the third field of the first line
// whose first two fields are "0.0.0.0" and whose third field is an IPv4
// address ("On-link" is not), in canonical form.
std::optional<std::string> GatewayFromRouteOutput(std::string_view output);

// Whether a MAC address (upper case, colons) can be the gateway's: not
// empty, not a placeholder, not a first group followed by five equal groups
// (a warning), not a group address. `gateway` names the gateway in the log lines.
bool IsUsableMAC(std::string_view mac, std::string_view gateway);
// The gateway's MAC address in the ARP tool's lookup output: the second
// field of a line whose first field is exactly `ip`, hyphens turned into
// colons and upper-cased, the first that is 17 characters long and usable.
std::optional<std::string> MACFromArpOutput(std::string_view output, std::string_view ip);

// The entries of the ARP script's output: an array of objects or one object
// with "IPAddress", "LinkLayerAddress" and "InterfaceAlias" (any letter
// case); entries lacking either address are left out, other JSON values
// contribute nothing. Fails only when the text is not JSON.
base::Result<std::vector<models::ArpEntry>> ParseArpScript(std::string_view output);
// The entries of the ARP tool's full listing: per "Interface:" section the
// interface's own address, column-title and empty lines skipped, lines with
// fewer than three fields or a broadcast address left out; hyphens in the
// MAC address become colons, letter case kept.
std::vector<models::ArpEntry> ParseArpCommand(std::string_view output);

class Network {
 public:
  // `identity` gives the primary adapter's MAC address.
  Network(const PlatformOptions& opts, FilesAndCommands& commands, Identity& identity)
      : opts_(opts), commands_(commands), identity_(identity) {}
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Fails only when the interface list cannot be read.
  base::Result<NetworkInfo> GetNetworkInfo(const base::Context& ctx);
  // The default gateway's address in canonical dotted form; fails when the
  // routing table cannot be read or neither it nor the gateway script names one.
  base::Result<std::string> GetGatewayIP(const base::Context& ctx);
  // Upper case with colons; fails when there is no gateway or neither the
  // ARP table nor the script knows its address.
  base::Result<std::string> GetGatewayMAC(const base::Context& ctx);
  // Never fails: the worst case is an empty list.
  base::Result<std::vector<models::ArpEntry>> GetArpTable(const base::Context& ctx);

  // The sources, each on its own.
  DNSSettings DNSSettingsOf(const base::Context& ctx);
  base::Result<std::string> GatewayFromPowerShell();
  base::Result<std::string> MACFromARP(const base::Context& ctx, const std::string& ip);
  base::Result<std::string> MACFromPowerShell(const std::string& ip);
  void PingGateway(const base::Context& ctx, const std::string& ip);
  base::Result<std::vector<models::ArpEntry>> ArpTableFromCommand(const base::Context& ctx);

 private:
  std::string SysfsRoot() const;
  std::string RouteTable() const;

  const PlatformOptions& opts_;
  [[maybe_unused]] FilesAndCommands& commands_;
  Identity& identity_;
};

}  // namespace platform
