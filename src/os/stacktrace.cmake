quorvel_library(os_stacktrace
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/posix/stacktrace.cpp)
