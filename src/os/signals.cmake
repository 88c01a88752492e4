# Console signals, blocked before any thread starts and taken synchronously.
quorvel_library(os_signals
  SOURCES posix/signals.cpp)
