# Sizes of directory trees, measured without following links.
quorvel_library(os_tree_size
  SOURCES posix/tree_size.cpp
  DEPS quorvel_base)

quorvel_test(os_tree_size_test
  SOURCES tree_size_test.cpp
  DEPS quorvel_os_tree_size)
