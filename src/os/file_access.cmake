# Owners and access bits of files and directories; private directories.
quorvel_library(os_file_access
  SOURCES posix/file_access.cpp
  DEPS quorvel_base)

quorvel_test(os_file_access_test
  SOURCES file_access_test.cpp
  DEPS quorvel_os_file_access)
