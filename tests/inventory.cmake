# The inventory option of the built agent on this machine.
quorvel_test(inventory_cli_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/inventory_cli_test.cpp
  DEPS quorvel_base quorvel_os_sysinfo)
add_dependencies(inventory_cli_test quorvel-agent)
target_compile_definitions(inventory_cli_test PRIVATE QUORVEL_AGENT_BIN="$<TARGET_FILE:quorvel-agent>")
