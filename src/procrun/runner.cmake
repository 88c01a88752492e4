# The process runner with its restart policy, circuit breaker and supervision.
quorvel_library(procrun_runner
  SOURCES runner.cpp restart.cpp supervise.cpp runner_report.cpp
  DEPS quorvel_procrun_events quorvel_procrun_pidguard quorvel_os_spawn quorvel_base quorvel_sentry)

quorvel_test(procrun_runner_test
  SOURCES runner_test.cpp restart_test.cpp supervise_test.cpp
  DEPS quorvel_procrun_runner)
# The fake component lives in tests/ (declared later; resolved at generate time).
add_dependencies(procrun_runner_test quorvel-fake-component)
target_compile_definitions(procrun_runner_test PRIVATE
  QUORVEL_FAKE_COMPONENT="$<TARGET_FILE:quorvel-fake-component>")
