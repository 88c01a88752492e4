#pragma once
// Network facts: the interfaces with their addresses, the DNS servers and
// domain, the default gateway's IP and MAC addresses, and the ARP table.
//
// The parsers of the tools' and scripts' output are free functions beside
// the facet, so tests run them on fixtures of the real tools' output.

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/files_commands.h"
#include "platform/identity.h"
#include "platform/options.h"
#include "platform/types.h"

namespace platform {

class Network {
 public:
  // `identity` gives the primary adapter's MAC address.
  Network(const PlatformOptions& opts, FilesAndCommands& commands, Identity& identity)
      : opts_(opts), commands_(commands), identity_(identity) {}
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  base::Result<NetworkInfo> GetNetworkInfo(const base::Context& ctx);
  base::Result<std::string> GetGatewayIP(const base::Context& ctx);
  base::Result<std::string> GetGatewayMAC(const base::Context& ctx);
  base::Result<std::vector<models::ArpEntry>> GetArpTable(const base::Context& ctx);

 private:
  [[maybe_unused]] const PlatformOptions& opts_;
  [[maybe_unused]] FilesAndCommands& commands_;
  [[maybe_unused]] Identity& identity_;
};

}  // namespace platform
