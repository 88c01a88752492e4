#pragma once
// Where the platform facade finds its facts and how it runs its helpers.
//
// The defaults are the machine's own; tests point the roots, tools and
// scripts at fixtures. Each facet reads only the members it needs; a facet's
// own knobs sit under its name below.

#include <string>
#include <vector>

#include "jobexec/jobexec.h"

namespace platform {

// The canonical lower-case 8-4-4-4-12 form that every UUID candidate must match.
extern const char kUUIDPattern[];

struct PlatformOptions {
  // Root of the firmware and network files; empty: os::SysfsRoot().
  std::string sysfs_root;
  // How scripts run (program, deadline, grouping).
  jobexec::Options powershell;

  // Identity.
  std::string uuid_pattern = kUUIDPattern;
  // The tool that prints the computer-system product UUID as "UUID=..."
  // (program first).
  std::vector<std::string> bios_uuid_tool = {"wmic", "csproduct", "get", "UUID", "/value"};

  // Network.
  // Routing table; empty: os::RouteTablePath(sysfs root).
  std::string route_table;
};

}  // namespace platform
