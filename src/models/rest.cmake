# Wire records of the appliance REST interface: server configuration and agent status.
quorvel_library(models_rest
  SOURCES server_config.cpp agent_status.cpp
  DEPS quorvel_base quorvel_models_codec)

quorvel_test(models_rest_test
  SOURCES rest_test.cpp
  DEPS quorvel_models_rest)
