# Inventory rows of installed software and available updates.
quorvel_library(models_package
  SOURCES package.cpp
  DEPS quorvel_base quorvel_models_codec)

quorvel_test(models_package_test
  SOURCES package_test.cpp
  DEPS quorvel_models_package)
