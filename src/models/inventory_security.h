#pragma once
// The security posture of the computer. Nothing collects it yet; the record
// has no members, and the inventory cache keeps a component for it.

#include "models/codec.h"

namespace models {

struct SecurityPosture {
  friend bool operator==(const SecurityPosture&, const SecurityPosture&) = default;
};

}  // namespace models

QUORVEL_CODEC_DECLARE(models::SecurityPosture);
