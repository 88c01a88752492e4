# No platform call outside src/os: the sources pass the check, and the check
# refuses a fixture tree whose package calls the system directly (while it
# accepts the same call in the tree's os layer and unit tests).
add_test(NAME PlatformCalls.OnlyInOs
  COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/check-platform-calls.sh ${CMAKE_SOURCE_DIR}/src)
add_test(NAME PlatformCalls.CheckRefusesADirectCall
  COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/check-platform-calls.sh ${CMAKE_SOURCE_DIR}/tests/fixtures/platform-calls/src)
set_tests_properties(PlatformCalls.CheckRefusesADirectCall PROPERTIES
  PASS_REGULAR_EXPRESSION "pkg/calls\\.cpp:3:#include <unistd\\.h>.*pkg/calls\\.cpp:5:.*::getpid"
  FAIL_REGULAR_EXPRESSION "calls_test\\.cpp|os/posix/calls\\.cpp")
add_test(NAME PlatformCalls.CheckAcceptsNeutralCalls
  COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/check-platform-calls.sh ${CMAKE_SOURCE_DIR}/tests/fixtures/platform-calls/clean)
