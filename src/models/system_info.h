#pragma once
// The full inventory of the computer that `quorvel-agent -inventory` prints:
// identity, operating system, hardware, network, users, services, software,
// updates and the other inventory lists. It is never sent anywhere; its JSON
// form is what the debug-mode print shows.

#include <optional>
#include <string>
#include <vector>

#include "models/codec.h"
#include "models/inventory.h"
#include "models/package.h"

namespace models {

struct SystemInfo {
  std::string name{};         // "name": host name, or the name file's content
  std::string uuid{};         // "uuid": agent UUID
  std::string description{};  // "description": left empty
  std::string key{};          // "key": left empty; masked when printed
  std::string group_uuid{};   // "group_uuid": from the configuration
  std::string build_id{};     // "build_id": the agent's build identifier
  std::string location{};     // "location": left empty
  System os{};                // "os"
  Kernel kernel{};            // "kernel"
  CPU cpu{};                  // "cpu"
  Memory memory{};            // "memory"
  std::string gateway_ip{};   // "gateway_ip"
  std::string gateway_mac{};  // "gateway_mac"
  std::vector<Disk> disks{};               // "disks"
  std::vector<Volatile> volatiles{};       // "volatiles"
  std::vector<std::string> mac_addresses{};  // "mac_addresses"
  std::vector<std::string> ip_addresses{};   // "ip_addresses"
  std::vector<std::string> dns_servers{};    // "dns_servers"
  std::string domain{};                      // "domain"
  // "users": left out when the users could not be listed (unlike an empty list).
  std::optional<std::vector<SystemUser>> users{};
  // "updates": left out when the update listing failed outright.
  std::optional<std::vector<Update>> updates{};
  std::vector<Package> packages{};                    // "packages"
  std::vector<Service> services{};                    // "services"
  bool reboot_required = false;                       // "reboot_required"
  std::vector<NetworkInterface> network_interfaces{};  // "network_interfaces"
  std::vector<CleanableItem> cleanable_items{};       // "cleanable_items"
  std::vector<ContainerInfo> containers{};            // "containers"
  std::vector<DockerImage> docker_images{};           // "docker_images"
  std::vector<ArpEntry> arp_table{};                  // "arp_table"
  std::vector<License> licenses{};                    // "licenses"
  std::optional<std::string> update_scan_error{};      // "update_scan_error", left out when unset
  std::optional<std::string> update_download_error{};  // "update_download_error", left out when unset
};

}  // namespace models

QUORVEL_CODEC_DECLARE(models::SystemInfo);
