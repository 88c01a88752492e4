# The built agent's WebSocket link against the stand-in appliance.
quorvel_test(websocket_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/websocket_e2e_test.cpp
  DEPS quorvel_os_spawn quorvel_base
  TIMEOUT 180)
add_dependencies(websocket_e2e_test quorvel-agent)
target_compile_definitions(websocket_e2e_test PRIVATE QUORVEL_AGENT_BIN="$<TARGET_FILE:quorvel-agent>")
