quorvel_library(os_spawn
  SOURCES posix/spawn.cpp posix/env_rules.cpp
  DEPS quorvel_base)

quorvel_test(os_spawn_test
  SOURCES spawn_test.cpp
  DEPS quorvel_os_spawn)
# The fake component lives in tests/ (declared later; resolved at generate time).
add_dependencies(os_spawn_test quorvel-fake-component)
target_compile_definitions(os_spawn_test PRIVATE
  QUORVEL_FAKE_COMPONENT="$<TARGET_FILE:quorvel-fake-component>")
