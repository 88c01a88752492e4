#pragma once
// Records of the inventory getters of the platform facade, one header per
// kind of row.

#include "models/inventory_cleanables.h"
#include "models/inventory_containers.h"
#include "models/inventory_licenses.h"
#include "models/inventory_network.h"
#include "models/inventory_security.h"
#include "models/inventory_system.h"
#include "models/inventory_users.h"
