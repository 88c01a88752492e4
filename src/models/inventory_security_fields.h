#pragma once
// The (empty) field list of the security posture. Include only from .cpp
// files that also include models/codec_json.h.

#include "models/codec.h"
#include "models/inventory_security.h"

namespace models {

constexpr auto CodecFields(codec::Tag<SecurityPosture>) {
  return codec::Record("SecurityPosture", "security posture");
}

}  // namespace models
