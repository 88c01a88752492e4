# Owner-only files replaced atomically (the inventory cache's entries).
quorvel_library(os_owner_file
  SOURCES posix/owner_file.cpp
  DEPS quorvel_base)

quorvel_test(os_owner_file_test
  SOURCES owner_file_test.cpp
  DEPS quorvel_os_owner_file)
