/*
 * Reads the machine's network state: interfaces with their addresses, the default IPv4 gateway and
 * the neighbour table. ListInterfaces merges the getifaddrs entries by interface name, then
 * completes each result from sysfs files below the given root, asking the kernel directly when a
 * file gives no usable MTU. The gateway and neighbour readers load a text table and hand it to a
 * parser that works on plain text alone. Both parsers skip the title line and pass over rows with
 * too few columns.
 */
#include "os/netinfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"

namespace os {

namespace {

constexpr std::size_t kMaxTable = 4u << 20;

// Blank lines are passed on as empty views, and a last line without a newline still counts:
// "a\n\nb" gives "a", "" and "b". A newline at the very end adds no extra line.
template <class Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// A run of blanks counts as one separator, so no field is empty. The views point into the line's
// own text and must not outlive it.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t b = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > b) out.push_back(line.substr(b, i - b));
  }
  return out;
}

// An interface name becomes one path component in SysfsValue, so a slash, a NUL or a dot entry,
// which would lead to another place, is refused.
bool SafeName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The first line of <root>/class/net/<name>/<file>, trimmed; empty when missing.
std::string SysfsValue(const std::string& root, std::string_view name, std::string_view file) {
  if (!SafeName(name)) return {};
  auto data = base::ReadFile(base::JoinPath({root, "class/net", name, file}), 4096);
  if (!data) return {};
  std::string_view v = *data;
  return std::string(base::TrimSpace(v.substr(0, v.find('\n'))));
}

// Each byte takes two lower-case digits: 0, 26 and 255 give "00:1a:ff".
std::string FormatHardwareAddr(const unsigned char* p, int len) {
  std::string s;
  for (int i = 0; i < len; ++i) {
    if (i) s.push_back(':');
    s += fmt::format("{:02x}", p[i]);
  }
  return s;
}

int PrefixLength(const sockaddr* mask) {
  if (!mask) return -1;
  const unsigned char* b = nullptr;
  std::size_t n = 0;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  } else {
    return -1;
  }
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) bits += __builtin_popcount(b[i]);
  return bits;
}

// The entry must have an address of family AF_INET or AF_INET6, as whatever is not AF_INET is read
// as IPv6. The prefix is left off when the mask is unknown, and a failed conversion gives empty
// text.
std::string AddressText(const ifaddrs* ifa) {
  char buf[INET6_ADDRSTRLEN] = {};
  const void* src = nullptr;
  int fam = ifa->ifa_addr->sa_family;
  if (fam == AF_INET) {
    src = &reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr;
  } else {
    src = &reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr;
  }
  if (!::inet_ntop(fam, src, buf, sizeof buf)) return {};
  std::string text = buf;
  int prefix = PrefixLength(ifa->ifa_netmask);
  if (prefix >= 0) text += fmt::format("/{}", prefix);
  return text;
}

std::vector<std::string> FlagTexts(unsigned flags) {
  std::vector<std::string> out;
  if (flags & IFF_UP) out.emplace_back("up");
  if (flags & IFF_BROADCAST) out.emplace_back("broadcast");
  if (flags & IFF_LOOPBACK) out.emplace_back("loopback");
  if (flags & IFF_POINTOPOINT) out.emplace_back("pointtopoint");
  if (flags & IFF_MULTICAST) out.emplace_back("multicast");
  return out;
}

std::int64_t KernelMTU(std::string_view name) {
  // The name must leave room for the terminating NUL in ifr_name; the memset below supplies it,
  // since only the name's own bytes are copied.
  if (name.size() >= IFNAMSIZ) return 0;
  // No traffic goes through this socket; the ioctl merely needs some socket to be issued on.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  ifreq req;
  std::memset(&req, 0, sizeof req);
  std::memcpy(req.ifr_name, name.data(), name.size());
  std::int64_t mtu = ::ioctl(fd, SIOCGIFMTU, &req) == 0 ? req.ifr_mtu : 0;
  ::close(fd);
  return mtu;
}

// Lets unique_ptr free the whole getifaddrs list on whichever path ListInterfaces returns.
struct IfaddrsFree {
  void operator()(ifaddrs* p) const { ::freeifaddrs(p); }
};

}  // namespace

const base::Error ErrNoDefaultGateway{"no default gateway in the routing table"};

base::Result<std::vector<NetInterface>> ListInterfaces(const std::string& root) {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return base::Fail(base::ErrnoError("list network interfaces", errno));
  std::unique_ptr<ifaddrs, IfaddrsFree> list(raw);

  std::vector<NetInterface> out;
  // Holds positions in `out`, not pointers, because the vector moves its elements as it grows. For
  // the same reason a reference from entry() is good only until the next new name.
  std::map<std::string, std::size_t> pos;
  auto entry = [&](const char* name) -> NetInterface& {
    auto [it, fresh] = pos.try_emplace(name, out.size());
    if (fresh) {
      out.emplace_back();
      out.back().name = name;
    }
    return out[it->second];
  };
  // The link-layer entries come first and carry index and hardware address.
  for (ifaddrs* ifa = raw; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_name) continue;
    // getifaddrs gives one entry per address, so an interface with a link-layer, an IPv4 and two
    // IPv6 entries comes by four times and ends as one NetInterface with three addresses.
    NetInterface& n = entry(ifa->ifa_name);
    if (n.flags.empty()) n.flags = FlagTexts(ifa->ifa_flags);
    // An interface without an address is still listed, with its name and flags, because its entry
    // was made above.
    if (!ifa->ifa_addr) continue;
    int fam = ifa->ifa_addr->sa_family;
    if (fam == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
      n.index = ll->sll_ifindex;
      int len = ll->sll_halen;
      bool zero = true;
      // sll_addr has room for 8 bytes while sll_halen can state more, so the scan stops at 8 and a
      // longer address is not formatted here. An all-zero address, as on loopback, counts as none.
      for (int i = 0; i < len && i < 8; ++i) zero = zero && ll->sll_addr[i] == 0;
      if (len > 0 && len <= 8 && !zero) n.hardware_addr = FormatHardwareAddr(ll->sll_addr, len);
    } else if (fam == AF_INET || fam == AF_INET6) {
      std::string text = AddressText(ifa);
      if (!text.empty()) n.addresses.push_back(std::move(text));
    }
  }
  for (NetInterface& n : out) {
    // Still 0 when no link-layer entry was seen for this name.
    if (n.index == 0) n.index = static_cast<std::int64_t>(::if_nametoindex(n.name.c_str()));
    std::string addr = SysfsValue(root, n.name, "address");
    // The sysfs text replaces the address taken from the link-layer entry, so that one remains
    // only where sysfs has nothing usable.
    if (!addr.empty() && addr != "00:00:00:00:00:00") n.hardware_addr = addr;
    std::string mtu = SysfsValue(root, n.name, "mtu");
    char* end = nullptr;
    long long v = mtu.empty() ? 0 : std::strtoll(mtu.c_str(), &end, 10);
    // `end` stays null for empty text, so the emptiness test must come before `*end`. "1500" is
    // taken as it is; "1500x", "0" and a missing file go to KernelMTU.
    n.mtu = (!mtu.empty() && *end == '\0' && v > 0) ? v : KernelMTU(n.name);
  }
  return out;
}

// Picks the default route with the lowest metric. Columns used, from 0: 1 destination, 2 gateway,
// 3 flags, 6 metric, 7 mask; a default route has both destination and mask 0. The gateway's lowest
// byte is printed first, so a field ending in 0A gives an address that starts with 10.
base::Result<std::string> DefaultGatewayFromTable(std::string_view table) {
  std::string best;
  long best_metric = std::numeric_limits<long>::max();
  bool first = true;
  ForEachLine(table, [&](std::string_view line) {
    if (first) {  // column titles
      first = false;
      return;
    }
    auto f = Fields(line);
    if (f.size() < 8) return;
    // Accepts a field only when the whole of it is a hexadecimal number in range. errno is cleared
    // first because strtoul reports overflow only there.
    auto hex = [](std::string_view s, unsigned long& v) {
      std::string t(s);
      char* end = nullptr;
      errno = 0;
      v = std::strtoul(t.c_str(), &end, 16);
      return errno == 0 && !t.empty() && *end == '\0';
    };
    unsigned long dest = 0, gw = 0, flags = 0, mask = 0;
    if (!hex(f[1], dest) || !hex(f[2], gw) || !hex(f[3], flags) || !hex(f[7], mask)) return;
    // Up (RTF_UP) and through a gateway (RTF_GATEWAY).
    if ((flags & 0x1) == 0 || (flags & 0x2) == 0 || dest != 0 || mask != 0 || gw == 0 || gw > 0xFFFFFFFFul) return;
    long metric = std::strtol(std::string(f[6]).c_str(), nullptr, 10);
    // On equal metrics the earlier row stays: with 600, 100 and 100 in turn, the second row wins.
    if (metric >= best_metric) return;
    best_metric = metric;
    // The kernel writes the address in network byte order as a host number.
    best = fmt::format("{}.{}.{}.{}", gw & 0xFF, (gw >> 8) & 0xFF, (gw >> 16) & 0xFF, (gw >> 24) & 0xFF);
  });
  if (best.empty()) return base::Fail(ErrNoDefaultGateway);
  return best;
}

base::Result<std::string> DefaultGateway(const std::string& route_table) {
  auto data = base::ReadFile(route_table, kMaxTable);
  if (!data) return base::FailWrap(data.error(), "read routing table");
  return DefaultGatewayFromTable(*data);
}

std::vector<Neighbour> ParseArpTable(std::string_view text) {
  std::vector<Neighbour> out;
  bool first = true;
  ForEachLine(text, [&](std::string_view line) {
    if (first) {  // column titles
      first = false;
      return;
    }
    // IP address, HW type, Flags, HW address, Mask, Device
    auto f = Fields(line);
    // Data rows split into six fields; only the title row has names with blanks in them, and it
    // was skipped above.
    if (f.size() < 6) return;
    Neighbour n;
    n.ip_address = std::string(f[0]);
    // Base 16 lets strtoul take the field with its "0x" prefix.
    n.flags = static_cast<unsigned>(std::strtoul(std::string(f[2]).c_str(), nullptr, 16));
    n.hw_address = std::string(f[3]);
    n.device = std::string(f[5]);
    // Bit 0x2 is ATF_COM, set once the hardware address is resolved; entries without it have no
    // address to report.
    if ((n.flags & 0x2) == 0 || n.hw_address == "00:00:00:00:00:00") return;
    out.push_back(std::move(n));
  });
  return out;
}

base::Result<std::vector<Neighbour>> ReadArpTable(const std::string& path) {
  auto data = base::ReadFile(path, kMaxTable);
  if (!data) return base::FailWrap(data.error(), "read the neighbour table");
  return ParseArpTable(*data);
}

}  // namespace os
