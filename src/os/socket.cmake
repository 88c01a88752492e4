quorvel_library(os_socket
  SOURCES posix/socket.cpp
  DEPS quorvel_base)
