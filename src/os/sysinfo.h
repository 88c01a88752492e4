#pragma once
// Facts of the computer itself, as a system-information library gives them:
// the host and its operating system, the processors, memory, the load
// average and the fixed disks.
//
// The parsers of the system's own files are free functions, so tests run
// them on fixtures; the readers read this machine.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace os {

// The platform's fixed name in inventory records ("linux" on this platform).
extern const char kPlatformName[];

// The host and its operating system.
struct HostInfo {
  std::string platform{};          // distribution identifier ("debian")
  std::string platform_family{};   // the family it belongs to (first of ID_LIKE, else the identifier)
  std::string platform_version{};  // its version ("12")
  std::string platform_name{};     // its full product name ("Debian GNU/Linux 12 (bookworm)")
  std::string build{};             // its build identifier, when it names one
  std::string kernel_version{};    // kernel release ("6.1.0-18-amd64")
  std::string kernel_arch{};       // kernel architecture ("x86_64")
};

// The members of an os-release file (KEY=value lines, values unquoted and
// unescaped as the format says); comments, blank and malformed lines are
// skipped.
std::map<std::string, std::string> ParseOSRelease(std::string_view text);

// Reads /etc/os-release (else /usr/lib/os-release) and uname. Fails only
// when uname fails; without an os-release file the platform members stay
// empty.
base::Result<HostInfo> ReadHostInfo();

// One processor as /proc/cpuinfo lists it.
struct CPUInfo {
  std::string vendor_id{};
  std::string model_name{};
  double mhz = 0;
};

// The processors of a /proc/cpuinfo text, in order (one per "processor"
// block). Architectures that name the fields otherwise ("CPU implementer",
// "Processor", "cpu model") fill what they can.
std::vector<CPUInfo> ParseCPUInfo(std::string_view text);
// Reads /proc/cpuinfo; fails when it cannot be read.
base::Result<std::vector<CPUInfo>> ReadCPUInfo();
// Logical processors online; fails when the system cannot say.
base::Result<std::int64_t> LogicalCPUCount();

// Virtual-memory statistics, in bytes.
struct MemoryStats {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  std::uint64_t used = 0;  // total minus available, never below 0
  std::uint64_t free = 0;
  std::uint64_t cached = 0;   // page cache plus reclaimable slab
  std::uint64_t buffers = 0;
};

// The statistics of a /proc/meminfo text. Fails when MemTotal is missing.
// Without MemAvailable (old kernels), free + buffers + page cache count as
// available.
base::Result<MemoryStats> ParseMemInfo(std::string_view text);
// Reads /proc/meminfo.
base::Result<MemoryStats> ReadMemoryStats();

// The one-, five- and fifteen-minute load averages.
struct LoadAverage {
  double load1 = 0, load5 = 0, load15 = 0;
};
base::Result<LoadAverage> ReadLoadAverage();

// One mount of a /proc/self/mountinfo text.
struct MountEntry {
  std::string device{};       // "major:minor"
  std::string root{};         // the directory of the file system mounted here ("/" for the whole)
  std::string mount_point{};  // where it is mounted
  std::string fstype{};
  std::string source{};
};

// The mounts of a mountinfo text, octal escapes undone; malformed lines are skipped.
std::vector<MountEntry> ParseMountInfo(std::string_view text);

// True for file-system types that hold no disk (proc, sysfs, tmpfs, cgroup, ...).
bool IsVirtualFileSystem(std::string_view fstype);

// The mounts that stand for fixed disks: whole file systems (root "/") of
// a type that is not virtual, the first mount of each device only.
std::vector<MountEntry> DiskMounts(const std::vector<MountEntry>& mounts);

// One fixed disk with its space, in bytes.
struct LogicalDisk {
  std::string caption{};  // mount point
  std::uint64_t free = 0;  // bytes available to unprivileged users
  std::uint64_t size = 0;
  std::string fstype{};
};

// The fixed disks of this computer: DiskMounts of /proc/self/mountinfo,
// each measured with statvfs. A mount that cannot be measured is left out.
// Fails when the mount table cannot be read.
base::Result<std::vector<LogicalDisk>> ReadLogicalDisks();

}  // namespace os
