# Free space of a volume.
quorvel_library(os_disk
  SOURCES posix/disk.cpp
  DEPS quorvel_base)
