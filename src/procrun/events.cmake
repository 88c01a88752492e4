# Lifecycle events and the event bus.
quorvel_library(procrun_events
  SOURCES events.cpp
  DEPS quorvel_base quorvel_sentry)

quorvel_test(procrun_events_test
  SOURCES events_test.cpp
  DEPS quorvel_procrun_events)

# The PID guard and the process tools of supervision.
quorvel_library(procrun_pidguard
  SOURCES pidguard.cpp
  DEPS quorvel_procrun_events quorvel_os_proctools quorvel_os_private_dir quorvel_os_file)

quorvel_test(procrun_pidguard_test
  SOURCES pidguard_test.cpp
  DEPS quorvel_procrun_pidguard)
