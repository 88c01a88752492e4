# The agent-state file record.
quorvel_library(models_agent_state
  SOURCES agent_state.cpp
  DEPS quorvel_base quorvel_models_codec)

quorvel_test(models_agent_state_test
  SOURCES agent_state_test.cpp
  DEPS quorvel_models_agent_state)
