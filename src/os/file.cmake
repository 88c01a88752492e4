# Open files, positioned reads, appends, directory listings and local time.
quorvel_library(os_file
  SOURCES posix/file.cpp
  DEPS quorvel_base)

quorvel_test(os_file_test
  SOURCES file_test.cpp
  DEPS quorvel_os_file)
