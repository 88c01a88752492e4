quorvel_library(os_stop_event
  SOURCES posix/stop_event.cpp
  DEPS quorvel_base quorvel_os_file_access)

quorvel_test(os_stop_event_test
  SOURCES stop_event_test.cpp
  DEPS quorvel_os_stop_event)
add_dependencies(os_stop_event_test quorvel-test-local-user)
target_compile_definitions(os_stop_event_test PRIVATE
  QUORVEL_LOCAL_USER_BIN="$<TARGET_FILE:quorvel-test-local-user>")
