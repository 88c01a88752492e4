# The agent-UUID option of the built agent over the firmware fixture trees.
quorvel_test(identity_cli_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/identity_cli_test.cpp
  DEPS quorvel_base)
add_dependencies(identity_cli_test quorvel-agent)
target_compile_definitions(identity_cli_test PRIVATE QUORVEL_AGENT_BIN="$<TARGET_FILE:quorvel-agent>")
