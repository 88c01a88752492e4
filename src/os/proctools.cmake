# Process listing, liveness, executable path and tree kill.
quorvel_library(os_proctools
  SOURCES proctools_csv.cpp posix/proctools.cpp
  DEPS quorvel_base)

quorvel_test(os_proctools_test
  SOURCES proctools_test.cpp
  DEPS quorvel_os_proctools)
