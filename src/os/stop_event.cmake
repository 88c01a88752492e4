quorvel_library(os_stop_event
  SOURCES posix/stop_event.cpp
  DEPS quorvel_base)

quorvel_test(os_stop_event_test
  SOURCES stop_event_test.cpp
  DEPS quorvel_os_stop_event)
