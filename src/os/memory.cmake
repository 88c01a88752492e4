# The allocator's pools and returning unused memory.
quorvel_library(os_memory
  SOURCES posix/memory.cpp)
