# Inventory records of the computer: system and hardware facts, network
# facts, users and services, and the full inventory that -inventory prints.
quorvel_library(models_inventory
  SOURCES inventory_system.cpp inventory_network.cpp inventory_users.cpp
  DEPS quorvel_base quorvel_models_codec)

quorvel_library(models_system_info
  SOURCES system_info.cpp
  DEPS quorvel_models_inventory quorvel_models_package)

quorvel_test(models_inventory_test
  SOURCES inventory_test.cpp
  DEPS quorvel_models_inventory quorvel_models_system_info)
