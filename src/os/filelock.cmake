# Byte-range locks on an open file (the instance lock).
quorvel_library(os_filelock
  SOURCES posix/filelock.cpp
  DEPS quorvel_base quorvel_os_file_access)

quorvel_test(os_filelock_test
  SOURCES filelock_test.cpp
  DEPS quorvel_os_filelock)
