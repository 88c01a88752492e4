# The host name and the running program's path.
quorvel_library(os_host
  SOURCES posix/host.cpp
  DEPS quorvel_base)

quorvel_test(os_host_test
  SOURCES host_test.cpp
  DEPS quorvel_os_host)
