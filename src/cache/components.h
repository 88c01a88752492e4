#pragma once
// The inventory cache's components: one file per kind of slow answer.
//
// | component        | answer                        | lifetime | watched paths            |
// |------------------|-------------------------------|----------|--------------------------|
// | Licenses()       | list of models::License       | 24 h     | list A                   |
// | Packages()       | list of models::Package       | 6 h      | list A                   |
// | SecurityPostures()| models::SecurityPosture      | 12 h     | list A                   |
// | Services()       | list of models::Service       | 6 h      | list A                   |
// | CleanableItems() | list of models::CleanableItem | 2 h      | lists A and B            |
// | Updates()        | list of models::Update        | 24 h     | lists A and B            |
// | Containers()     | list of models::ContainerInfo | 5 min    | none                     |
// | Images()         | list of models::DockerImage   | 1 h      | none                     |
//
// Every component waits at most 30 s for its lock. Each is registered in the
// clearing registry under its name when the program starts. The components
// never change and may be used from any task.

#include <string>
#include <vector>

#include "cache/component.h"
#include "models/inventory_cleanables.h"
#include "models/inventory_containers.h"
#include "models/inventory_licenses.h"
#include "models/inventory_security.h"
#include "models/inventory_users.h"
#include "models/package.h"

namespace cache {

// Changes to the installed software: the package database.
const std::vector<std::string>& WatchListA();
// Changes to what could be updated or cleaned: the package lists and the
// downloaded-package store.
const std::vector<std::string>& WatchListB();

const Component<std::vector<models::License>>& Licenses();
const Component<std::vector<models::Package>>& Packages();
const Component<models::SecurityPosture>& SecurityPostures();
const Component<std::vector<models::Service>>& Services();
const Component<std::vector<models::CleanableItem>>& CleanableItems();
const Component<std::vector<models::Update>>& Updates();
const Component<std::vector<models::ContainerInfo>>& Containers();
const Component<std::vector<models::DockerImage>>& Images();

}  // namespace cache
