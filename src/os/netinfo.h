#pragma once
// Network facts of this computer: its interfaces with their addresses, the
// default gateway of the IPv4 routing table and the neighbours of the ARP
// table.
//
// The per-interface hardware address and MTU are read below one root (the
// firmware root of os/firmware.h) where it has them, so that a fixture tree
// gives the same answer to the machine identity and to the interface list;
// what the root lacks comes from the kernel itself.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace os {

// One network interface.
struct NetInterface {
  std::string name{};
  std::int64_t index = 0;
  std::string hardware_addr{};           // "02:42:ac:11:00:02"; empty when it has none
  std::int64_t mtu = 0;
  std::vector<std::string> flags{};      // "up", "broadcast", "loopback", "pointtopoint", "multicast"
  std::vector<std::string> addresses{};  // "192.168.1.10/24", "fe80::1/64", in the kernel's order
};

// Every interface of this computer, in the kernel's order. Fails when the
// interface list cannot be read.
base::Result<std::vector<NetInterface>> ListInterfaces(const std::string& root);

// The routing table has no default route through a gateway.
extern const base::Error ErrNoDefaultGateway;

// The gateway of the default IPv4 route with the lowest metric in a
// /proc/net/route style table, as dotted text. Default routes without a
// gateway (on-link) are passed over. Fails when the table cannot be read or
// has no such route (ErrNoDefaultGateway).
base::Result<std::string> DefaultGateway(const std::string& route_table);
// The same over a table's text.
base::Result<std::string> DefaultGatewayFromTable(std::string_view table);

// One neighbour of the ARP table.
struct Neighbour {
  std::string ip_address{};
  std::string hw_address{};  // as listed ("02:fc:00:00:00:05")
  std::string device{};
  unsigned flags = 0;      // ATF_COM (0x2): resolved
};

// The neighbours of a /proc/net/arp text whose hardware address is resolved
// (not all zeros, complete flag set).
std::vector<Neighbour> ParseArpTable(std::string_view text);
// Reads the neighbour table (default /proc/net/arp).
base::Result<std::vector<Neighbour>> ReadArpTable(const std::string& path = "/proc/net/arp");

}  // namespace os
