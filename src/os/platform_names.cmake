# Executable suffix and the names of the running system and architecture.
quorvel_library(os_platform_names
  SOURCES posix/platform_names.cpp)
