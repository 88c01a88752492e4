# The configuration file record.
quorvel_library(models_config
  SOURCES config.cpp
  DEPS quorvel_base quorvel_models_codec)

quorvel_test(models_config_test
  SOURCES config_test.cpp
  DEPS quorvel_models_config)
