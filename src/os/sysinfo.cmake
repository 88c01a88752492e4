# Inventory facts of this computer: host, processors, memory, disks, network
# interfaces, routes, neighbours, local accounts and registry reads.
quorvel_library(os_sysinfo
  SOURCES posix/sysinfo.cpp posix/netinfo.cpp posix/users.cpp posix/registry.cpp
  DEPS quorvel_base fmt::fmt)

quorvel_test(os_sysinfo_test
  SOURCES sysinfo_test.cpp netinfo_test.cpp
  DEPS quorvel_os_sysinfo)
