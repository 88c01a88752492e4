#pragma once
// Records of the inventory getters of the platform facade.
//
// Each record gets its fields together with the getter that fills it; until
// then it is empty and the getter reports that it is not available yet. A
// record moves to a header of its own once it has fields.

#include "models/inventory_network.h"
#include "models/inventory_system.h"
#include "models/inventory_users.h"

namespace models {

struct ContainerInfo {};     // one container
struct DockerImage {};       // one container image
struct License {};           // one software licence
struct CleanableItem {};     // one cleanable item
struct SecurityPosture {};   // the security posture

}  // namespace models
