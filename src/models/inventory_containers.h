#pragma once
// Inventory rows of the container runtimes: containers and images.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "models/codec.h"
#include "models/inventory_network.h"

namespace models {

// One published port of a container.
struct ContainerPort {
  std::int64_t private_port = 0;  // "private_port": container side, 0 when not given
  std::int64_t public_port = 0;   // "public_port": host side, 0 when not published
  std::string protocol{};         // "protocol"
  std::string ip{};               // "ip": host address the port is bound to

  friend bool operator==(const ContainerPort&, const ContainerPort&) = default;
};

// One container of a runtime.
struct ContainerInfo {
  std::string id{};                                // "id", as the runtime prints it
  std::string name{};                              // "name"
  std::string runtime{};                           // "runtime": the runtime client's name
  std::string image{};                             // "image"
  std::string state{};                             // "state": the runtime's state word
  std::string status{};                            // "status": the runtime's status text
  std::string started_at{};                        // "started_at", when the runtime gives it as text
  std::vector<ContainerPort> ports{};              // "ports", [] when none
  std::map<std::string, std::string> labels{};     // "labels", {} when none
  std::vector<IPAssignment> ip_addresses{};        // "ip_addresses", [] in this system

  friend bool operator==(const ContainerInfo&, const ContainerInfo&) = default;
};

// One local container image, with what the update check found.
struct DockerImage {
  std::string repository{};                  // "repository"
  std::string tag{};                         // "tag"
  std::string image_id{};                    // "image_id", the full identifier
  std::string created{};                     // "created", as listed
  std::int64_t size = 0;                     // "size" in bytes
  // Filled together, only when a newer image is available.
  std::string latest_tag{};                  // "latest_tag"
  bool update_avail = false;                 // "update_avail"
  std::int64_t update_count = 0;             // "update_count"
  std::vector<std::string> available_tags{}; // "available_tags", newest first
  std::string current_digest{};              // "current_digest"
  std::string latest_digest{};               // "latest_digest"

  friend bool operator==(const DockerImage&, const DockerImage&) = default;
};

}  // namespace models

QUORVEL_CODEC_DECLARE(models::ContainerPort);
QUORVEL_CODEC_DECLARE(models::ContainerInfo);
QUORVEL_CODEC_DECLARE(models::DockerImage);
