# Directories only the agent's user may change.
quorvel_library(os_private_dir
  SOURCES posix/private_dir.cpp
  DEPS quorvel_base)
