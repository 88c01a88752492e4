# The named-mutex stand-in: flock on a file of a private lock directory.
quorvel_library(os_named_mutex
  SOURCES posix/named_mutex.cpp
  DEPS quorvel_base)

quorvel_test(os_named_mutex_test
  SOURCES named_mutex_test.cpp
  DEPS quorvel_os_named_mutex)
