# End-to-end runs of the agent executable: options, instance lock, start-up.
quorvel_test(cli_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli_test.cpp
  DEPS quorvel_os_spawn quorvel_os_stop_event quorvel_base)
add_dependencies(cli_test quorvel-agent quorvel-test-local-user)
target_compile_definitions(cli_test PRIVATE
  QUORVEL_AGENT_BIN="$<TARGET_FILE:quorvel-agent>"
  QUORVEL_LOCAL_USER_BIN="$<TARGET_FILE:quorvel-test-local-user>"
  QUORVEL_EXPECTED_VERSION="${QUORVEL_VERSION}" QUORVEL_EXPECTED_BUILD_ID="${QUORVEL_BUILD_ID}")
