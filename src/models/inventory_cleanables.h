#pragma once
// Inventory rows of cleanable items: directories whose content could be
// removed to free disk space.

#include <cstdint>
#include <string>

#include "models/codec.h"

namespace models {

struct CleanableItem {
  std::string category{};     // "category"
  std::string path{};         // "path"
  std::string description{};  // "description"
  std::uint64_t size_bytes = 0;  // "size_bytes", above 0

  friend bool operator==(const CleanableItem&, const CleanableItem&) = default;
};

}  // namespace models

QUORVEL_CODEC_DECLARE(models::CleanableItem);
