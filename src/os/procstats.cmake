# CPU and memory figures of running processes.
quorvel_library(os_procstats
  SOURCES posix/procstats.cpp
  DEPS quorvel_base
  PRIVATE_DEPS fmt::fmt)

quorvel_test(os_procstats_test
  SOURCES procstats_test.cpp
  DEPS quorvel_os_procstats)
