# The system's secure random source.
quorvel_library(os_random
  SOURCES posix/random.cpp)
