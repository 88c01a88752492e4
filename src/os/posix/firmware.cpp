/*
 * Reads identity data of the machine from sysfs and procfs: SMBIOS table, product UUID and the
 * address of the network interface that carries the default route. SysfsRoot supplies the root
 * that the readers take as an argument, so another directory tree can stand in for /sys. For the
 * address, RouteTablePath picks the table, DefaultRouteInterface finds the interface name in it
 * and InterfaceAddress reads that interface's entry. Nothing is cached between calls.
 */
#include "os/firmware.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <sstream>

#include "base/file.h"
#include "base/path.h"

namespace os {

namespace {

constexpr std::size_t kMaxEntryPoint = 4096;
constexpr std::size_t kMaxTable = 16u << 20;

// Goes through an unsigned type, as a plain char may be negative from 0x80 up. The caller checks
// the length.
std::uint8_t Byte(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

}  // namespace

std::string SysfsRoot() {
  const char* v = std::getenv("QUORVEL_SYSFS_ROOT");
  if (v && *v) return v;
  return "/sys";
}

// Returns an eight-byte header followed by the table: calling method, major, minor, DMI revision
// and the table length in four bytes.
base::Result<std::string> ReadRawSMBIOS(const std::string& root) {
  std::string dir = base::JoinPath({root, "firmware/dmi/tables"});
  auto entry = base::ReadFile(base::JoinPath({dir, "smbios_entry_point"}), kMaxEntryPoint);
  if (!entry) return base::FailWrap(entry.error(), "read SMBIOS entry point");
  auto table = base::ReadFile(base::JoinPath({dir, "DMI"}), kMaxTable);
  if (!table) return base::FailWrap(table.error(), "read SMBIOS table");

  std::string_view ep = *entry;
  std::uint8_t major = 0, minor = 0, dmi_rev = 0;
  // Each size check covers the highest index its branch reads, for example 0x1F bytes for index
  // 0x1E.
  if (ep.size() >= 0x18 && ep.substr(0, 5) == "_SM3_") {
    major = Byte(ep, 7);
    minor = Byte(ep, 8);
    dmi_rev = Byte(ep, 9);
  } else if (ep.size() >= 0x1F && ep.substr(0, 4) == "_SM_") {
    major = Byte(ep, 6);
    minor = Byte(ep, 7);
    dmi_rev = Byte(ep, 0x1E);
  } else if (ep.size() >= 0x0F && ep.substr(0, 5) == "_DMI_") {
    dmi_rev = Byte(ep, 0x0E);  // BCD: 0x21 is version 2.1
    major = dmi_rev >> 4;
    minor = dmi_rev & 0x0F;
  } else {
    return base::Fail("unrecognised SMBIOS entry point");
  }
  if (table->size() > std::numeric_limits<std::uint32_t>::max()) return base::Fail("SMBIOS table too large");
  auto len = static_cast<std::uint32_t>(table->size());
  std::string raw;
  raw.reserve(8 + table->size());
  raw.push_back(0);  // calling method: not the 2.0 one
  raw.push_back(static_cast<char>(major));
  raw.push_back(static_cast<char>(minor));
  raw.push_back(static_cast<char>(dmi_rev));
  // Little-endian on every host: a length of 0x1234 is stored as 34 12 00 00.
  for (int i = 0; i < 4; ++i) raw.push_back(static_cast<char>((len >> (8 * i)) & 0xFF));
  raw += *table;
  return raw;
}

base::Result<std::string> ReadProductUUID(const std::string& root) {
  auto data = base::ReadFile(base::JoinPath({root, "class/dmi/id/product_uuid"}), 4096);
  if (!data) return base::FailWrap(data.error(), "read product UUID");
  return std::move(*data);
}

std::string RouteTablePath(const std::string& root) {
  std::string fixture = base::JoinPath({root, "net/route"});
  if (base::FileExists(fixture)) return fixture;
  return "/proc/net/route";
}

// Picks the route with the lowest metric; on a tie the earlier row wins, so metrics 600, 100, 100
// select the second row.
base::Result<std::string> DefaultRouteInterface(const std::string& route_table) {
  auto data = base::ReadFile(route_table, 1u << 20);
  if (!data) return base::FailWrap(data.error(), "read routing table");
  std::istringstream in(*data);
  std::string line;
  std::getline(in, line);  // column titles
  std::string best;
  long best_metric = std::numeric_limits<long>::max();
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
    if (!(row >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    char* end = nullptr;
    unsigned long f = std::strtoul(flags.c_str(), &end, 16);
    if (*end != '\0' || (f & 0x1) == 0) continue;  // route not up
    if (std::strtoul(dest.c_str(), nullptr, 16) != 0 || std::strtoul(mask.c_str(), nullptr, 16) != 0) continue;
    long m = std::strtol(metric.c_str(), nullptr, 10);
    if (m < best_metric) {
      best_metric = m;
      best = iface;
    }
  }
  if (best.empty()) return base::Fail("no default route");
  return best;
}

base::Result<std::string> InterfaceAddress(const std::string& root, std::string_view iface) {
  // The name becomes a single path component, so anything that could lead out of class/net or cut
  // the path short is refused.
  if (iface.empty() || iface == "." || iface == ".." || iface.find('/') != std::string_view::npos ||
      iface.find('\0') != std::string_view::npos) {
    return base::Fail("invalid interface name");
  }
  auto data = base::ReadFile(base::JoinPath({root, "class/net", iface, "address"}), 4096);
  if (!data) return base::FailWrap(data.error(), "read address of {}", iface);
  return std::move(*data);
}

}  // namespace os
