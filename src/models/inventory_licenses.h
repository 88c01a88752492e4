#pragma once
// Inventory rows of software licences. A licence key is only ever held
// masked (see platform/licenses.h).

#include <string>

#include "models/codec.h"

namespace models {

// One licence of the operating system or of an installed product.
struct License {
  std::string product_name{};       // "product_name"
  std::string version{};            // "version": version or full product name
  std::string edition{};            // "edition"
  std::string license_key{};        // "license_key", masked
  std::string activation_status{};  // "activation_status"
  std::string expiry_date{};        // "expiry_date"
  std::string license_type{};       // "license_type": licence type or channel
  std::string install_path{};       // "install_path"
  std::string metadata{};           // "metadata": product details as a JSON text

  friend bool operator==(const License&, const License&) = default;
};

}  // namespace models

QUORVEL_CODEC_DECLARE(models::License);
