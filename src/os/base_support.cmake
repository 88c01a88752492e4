# What the base toolkit needs of the system: wake-up handles for cancellable
# waits and thread names. These depend on nothing, so base can use them.
quorvel_library(os_wakeup
  SOURCES posix/wakeup.cpp)
quorvel_library(os_thread_name
  SOURCES posix/thread_name.cpp)
