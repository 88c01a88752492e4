# The local pipe between the agent and its component programs.
quorvel_library(os_local_pipe
  SOURCES posix/local_pipe.cpp
  DEPS quorvel_base quorvel_os_file_access)

quorvel_test(os_local_pipe_test
  SOURCES local_pipe_test.cpp
  DEPS quorvel_os_local_pipe)
