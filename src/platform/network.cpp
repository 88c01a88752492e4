#include "platform/network.h"

#include "platform/facet.h"

namespace platform {

using facet::NotAvailable;

base::Result<NetworkInfo> Network::GetNetworkInfo(const base::Context&) {
  return NotAvailable<NetworkInfo>("GetNetworkInfo");
}
base::Result<std::string> Network::GetGatewayIP(const base::Context&) {
  return NotAvailable<std::string>("GetGatewayIP");
}
base::Result<std::string> Network::GetGatewayMAC(const base::Context&) {
  return NotAvailable<std::string>("GetGatewayMAC");
}
base::Result<std::vector<models::ArpEntry>> Network::GetArpTable(const base::Context&) {
  return NotAvailable<std::vector<models::ArpEntry>>("GetArpTable");
}

}  // namespace platform
