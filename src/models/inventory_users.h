#pragma once
// Records of the local accounts and the system services. Every field is
// always written, empty or not.

#include <cstdint>
#include <string>

#include "models/codec.h"

namespace models {

// One local user account.
struct SystemUser {
  std::string username{};        // "username"
  std::string path{};            // "path": the profile directory
  std::string shell{};           // "bin"
  std::int64_t size = 0;         // "size"
  std::int64_t files_count = 0;  // "files_count"
  friend bool operator==(const SystemUser&, const SystemUser&) = default;
};

// One system service.
struct Service {
  std::string name{};    // "name"
  std::string state{};   // "state": running, stopped, or empty for any other state
  bool enabled = false;  // "enabled"
  friend bool operator==(const Service&, const Service&) = default;
};

}  // namespace models

QUORVEL_CODEC_DECLARE(models::SystemUser);
QUORVEL_CODEC_DECLARE(models::Service);
