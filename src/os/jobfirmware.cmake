# Job groups for short-lived helper processes; firmware and network identity facts.
quorvel_library(os_job
  SOURCES posix/job.cpp
  DEPS quorvel_base)

quorvel_library(os_firmware
  SOURCES posix/firmware.cpp
  DEPS quorvel_base)

quorvel_test(os_job_test
  SOURCES job_test.cpp
  DEPS quorvel_os_job)

quorvel_test(os_firmware_test
  SOURCES firmware_test.cpp
  DEPS quorvel_os_firmware)
