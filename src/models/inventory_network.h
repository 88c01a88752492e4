#pragma once
// Records of the computer's network: interfaces with their classified
// addresses, and the neighbours of the ARP table. Every field is always
// written, empty or not.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "models/codec.h"

namespace models {

// One address of an interface.
struct IPAssignment {
  std::string address{};  // "address": as listed, prefix length included
  std::string family{};   // "family": IPv4 or IPv6
  std::string scope{};    // "scope": loopback, link-local, private or global
  friend bool operator==(const IPAssignment&, const IPAssignment&) = default;
};

// One network interface.
struct NetworkInterface {
  std::string name{};                             // "name"
  std::string mac_address{};                      // "mac_address"
  std::vector<IPAssignment> addresses{};          // "addresses"
  std::vector<std::string> dns_servers{};         // "dns_servers": the computer's, on every interface
  std::string gateway{};                          // "gateway": the computer's default gateway
  std::int64_t mtu = 0;                           // "mtu"
  std::vector<std::string> flags{};               // "flags"
  std::map<std::string, std::string> properties{};  // "properties": "index", and "primary" on the primary one
  friend bool operator==(const NetworkInterface&, const NetworkInterface&) = default;
};

// One neighbour of the ARP table.
struct ArpEntry {
  std::string ip_address{};      // "ip_address"
  std::string mac_address{};     // "mac_address"
  std::string interface_name{};  // "interface": alias, or the interface's own address
  friend bool operator==(const ArpEntry&, const ArpEntry&) = default;
};

}  // namespace models

QUORVEL_CODEC_DECLARE(models::IPAssignment);
QUORVEL_CODEC_DECLARE(models::NetworkInterface);
QUORVEL_CODEC_DECLARE(models::ArpEntry);
