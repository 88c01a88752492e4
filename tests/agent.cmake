# The built agent as a real process against the stand-in appliance (and a
# component on its pipe), and the process life's bounded stop.
quorvel_test(agent_cli_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_cli_test.cpp ${CMAKE_CURRENT_LIST_DIR}/pipe_e2e_test.cpp
  DEPS quorvel_os_spawn quorvel_os_stop_event quorvel_base
  TIMEOUT 120)
add_dependencies(agent_cli_test quorvel-agent quorvel-fake-component)
target_compile_definitions(agent_cli_test PRIVATE QUORVEL_AGENT_BIN="$<TARGET_FILE:quorvel-agent>"
  QUORVEL_FAKE_COMPONENT="$<TARGET_FILE:quorvel-fake-component>")

quorvel_test(agent_lifecycle_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_lifecycle_test.cpp
  DEPS quorvel_cmd_agent)

# The built agent against an appliance that answers as an attacker would
# (deeply nested JSON, answers that echo the key and the proxy password).
quorvel_test(hostile_appliance_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostile_appliance_test.cpp
  DEPS quorvel_base
  TIMEOUT 240)
add_dependencies(hostile_appliance_test quorvel-agent)
target_compile_definitions(hostile_appliance_test PRIVATE QUORVEL_AGENT_BIN="$<TARGET_FILE:quorvel-agent>")
