#pragma once
// Where the platform facade finds its facts and how it runs its helpers.
//
// The defaults are the machine's own; tests point the roots, tools and
// scripts at fixtures. Each facet reads only the members it needs; a facet's
// own knobs sit under its name below.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "base/clock.h"
#include "jobexec/jobexec.h"

namespace platform {

// The canonical lower-case 8-4-4-4-12 form that every UUID candidate must match.
extern const char kUUIDPattern[];

// One directory whose content could be removed to free disk space: the
// value of the environment variable `env` followed by `suffix` (the suffix
// alone, an absolute path, when `env` is empty). A candidate whose variable
// is unset or empty is skipped.
struct CleanableCandidate {
  std::string env;
  std::string suffix;
  std::string category;
  std::string description;
};

// The health-check task: where its script goes and how the scheduler is driven.
struct HealthTaskOptions {
  // The script's directory; empty: <data root>/quorvel/scripts.
  std::string script_dir;
  std::string script_name = "health-check.ps1";
  // The scheduler's command-line tool, looked up on PATH, and the task.
  std::string scheduler_tool = "schtasks";
  std::string task_name = "QuorvelAgentHealthCheck";
  // Longest run of one scheduler command.
  std::chrono::nanoseconds scheduler_timeout = std::chrono::seconds(30);
  // How long after its creation the task first runs.
  std::chrono::seconds first_start_delay = std::chrono::seconds(300);
  // The time source of the first start (given to the scheduler as a local
  // date and time); null: the system clock.
  const base::Clock* clock = nullptr;
};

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

  // Every command-line tool of the inventory runs with standard input from
  // /dev/null, for at most tool_timeout (also when the caller's context has
  // no deadline), and is killed once it has written more than
  // tool_max_output bytes.
  std::chrono::nanoseconds tool_timeout = std::chrono::seconds(30);
  std::size_t tool_max_output = 16u << 20;

  // Files and commands. The commands the package providers run
  // (ExecuteCommand, ExecuteCommandWithOutput) get standard input from
  // /dev/null, end with the caller's context or after command_timeout,
  // whichever comes first, and are killed once they have written more than
  // command_max_output bytes.
  std::chrono::nanoseconds command_timeout = std::chrono::minutes(10);
  std::size_t command_max_output = 64u << 20;

  // Tools named by role: each list is the program and its arguments. Where
  // a list is empty by default, this platform has its own source of the
  // fact (a file of the system or its own tool) and a non-empty list runs
  // the named tool and reads its output in that tool's layout instead.

  // System facts.
  // Prints the operating system's Caption=, Version= and BuildNumber= lines
  // (e.g. wmic os get Caption,Version,BuildNumber /value); empty: os-release.
  std::vector<std::string> os_facts_tool;
  // Lists the logical disks as CSV with a title line, caption, free space
  // and size in the second to fourth fields (e.g. wmic logicaldisk where
  // drivetype=3 get Caption,FreeSpace,Size /format:csv); empty: the
  // mounted file systems.
  std::vector<std::string> disk_tool;

  // Network.
  // Routing table; empty: os::RouteTablePath(sysfs root).
  std::string route_table;
  // Prints the IPv4 routing table with destination, mask and gateway as the
  // first three fields of a route line (e.g. route print -4); empty: the
  // routing table file.
  std::vector<std::string> route_tool;
  // The name-lookup tool, run without arguments (e.g. nslookup), and the
  // marker of its server address lines; empty: resolver_config.
  std::vector<std::string> name_lookup_tool;
  std::string name_lookup_marker = "Address:";
  std::string resolver_config = "/etc/resolv.conf";
  // Sends one echo request; the gateway address is appended.
  std::vector<std::string> ping_tool = {"ping", "-c", "1", "-W", "1"};
  // The ARP tool's listing (e.g. arp -a), with an address appended for a
  // lookup; empty: arp_table.
  std::vector<std::string> arp_tool;
  // The neighbour table; empty: the system's (os::ReadArpTable).
  std::string arp_table;

  // Containers and images. The clients are looked up on PATH; each of
  // their commands, and each registry request, ends with the caller's
  // context or after tool_timeout.
  std::string container_client = "docker";         // the primary runtime's client
  std::string second_container_client = "podman";  // asked when the first lists no container
  // The entry added to the environment of the client's manifest queries.
  std::string manifest_query_env = "DOCKER_CLI_EXPERIMENTAL=enabled";
  // The public registry: repository names with a host part qualify only
  // with this prefix; names without a namespace are official images.
  std::string registry_host_prefix = "docker.io/";
  std::string registry_official_namespace = "library/";
  // The tag listing is <base><namespace>/<name><suffix> (https://, or
  // http:// on a loopback host for tests).
  std::string registry_tags_base = "https://hub.docker.com/v2/repositories/";
  std::string registry_tags_suffix = "/tags?page_size=100";

  // Cleanable items, measured in this order.
  std::vector<CleanableCandidate> cleanable_candidates = {
      {"TMPDIR", "", "Temporary files", "Temporary files of the agent's account"},
      {"", "/var/tmp", "Temporary files", "System temporary files kept across restarts"},
      {"HOME", "/.cache", "Application caches", "Files that programs cached for the agent's account"},
      {"", "/var/cache/apt/archives", "Update downloads", "Packages the package manager downloaded"},
  };

  // Users, services and reboot state.
  // Lists every service in blocks of SERVICE_NAME: and STATE lines (e.g. sc
  // query type= service state= all); empty: systemd_units_tool.
  std::vector<std::string> service_tool;
  // Lists every service unit, one "<unit> <load> <active> <sub> ..." line each.
  std::vector<std::string> systemd_units_tool = {"systemctl", "list-units",  "--type=service", "--all",
                                                 "--no-legend", "--plain",   "--no-pager"};
  // Registry queries whose success means that a restart is pending: the
  // key written after updates, then the pending file-rename value.
  std::vector<std::vector<std::string>> reboot_queries = {
      {"reg", "query", "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update\\RebootRequired"},
      {"reg", "query", "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager", "/v",
       "PendingFileRenameOperations"}};

  // The health-check task.
  HealthTaskOptions health_task;
};

}  // namespace platform
