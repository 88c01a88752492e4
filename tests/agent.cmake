# The built agent as a real process against the stand-in appliance, and the
# process life's bounded stop.
quorvel_test(agent_cli_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_cli_test.cpp
  DEPS quorvel_os_spawn quorvel_os_stop_event quorvel_base
  TIMEOUT 120)
add_dependencies(agent_cli_test quorvel-agent)
target_compile_definitions(agent_cli_test PRIVATE QUORVEL_AGENT_BIN="$<TARGET_FILE:quorvel-agent>")

quorvel_test(agent_lifecycle_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_lifecycle_test.cpp
  DEPS quorvel_cmd_agent)
