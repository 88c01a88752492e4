# Inventory records of the computer: system and hardware facts, network
# facts, users and services, containers and images, licences, cleanable
# items, and the full inventory that -inventory prints. Each kind of row has
# its header (inventory_<kind>.h), its field list (inventory_<kind>_fields.h,
# for the .cpp files of records that hold it) and its codec (inventory_<kind>.cpp).
quorvel_library(models_inventory
  SOURCES inventory_system.cpp inventory_network.cpp inventory_users.cpp inventory_containers.cpp
          inventory_licenses.cpp inventory_cleanables.cpp inventory_security.cpp
  DEPS quorvel_base quorvel_models_codec)

quorvel_library(models_system_info
  SOURCES system_info.cpp
  DEPS quorvel_models_inventory quorvel_models_package)

quorvel_test(models_inventory_test
  SOURCES inventory_test.cpp inventory_rows_test.cpp
  DEPS quorvel_models_inventory quorvel_models_system_info)
