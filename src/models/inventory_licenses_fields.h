#pragma once
// The field list of the licence row, for the .cpp files of records that hold
// it. Include only from .cpp files that also include models/codec_json.h.

#include "models/codec.h"
#include "models/inventory_licenses.h"

namespace models {

constexpr auto CodecFields(codec::Tag<License>) {
  using codec::Field;
  return codec::Record("License", "licence",
                       Field{"product_name", &License::product_name},
                       Field{"version", &License::version},
                       Field{"edition", &License::edition},
                       Field{"license_key", &License::license_key},
                       Field{"activation_status", &License::activation_status},
                       Field{"expiry_date", &License::expiry_date},
                       Field{"license_type", &License::license_type},
                       Field{"install_path", &License::install_path},
                       Field{"metadata", &License::metadata});
}

}  // namespace models
