#pragma once
// System and hardware facts: the operating system, the kernel, the
// processor, memory, fixed disks and volatile storage.
//
// The parsers of the tools' and scripts' output are free functions beside
// the facet, so tests run them on fixtures of the real tools' output.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/files_commands.h"
#include "platform/options.h"
#include "platform/types.h"

namespace platform {

// The file-system type of every disk that the disk tool lists.
extern const char kDiskFSType[];
// The three volatile-storage types.
extern const char kVolatileRAMDisk[];
extern const char kVolatileRemovable[];
extern const char kVolatileOther[];

// What the operating-system tool prints.
struct OSFacts {
  std::string caption;
  std::string version;
  std::string build;
};
// The Caption=, Version= and BuildNumber= lines of the tool's output, each
// line trimmed (blank lines and carriage returns do not matter); a later
// line overrides an earlier one.
OSFacts ParseOSFacts(std::string_view output);

// A disk record; Used is Total minus Free, and 0 when a tool reports more
// free space than the disk holds.
models::Disk MakeDisk(std::string caption, std::uint64_t free, std::uint64_t total, std::string fstype);
// The disks of the disk tool's CSV output: the title line dropped, lines with
// fewer than four fields or a blank caption skipped, unparsable numbers read
// as 0, disks of size 0 (an empty card reader) skipped.
std::vector<models::Disk> ParseLogicalDisks(std::string_view output);

// One row of the volatile-storage script.
struct VolatileStorageInfo {
  std::string path;      // "Path"
  std::int64_t size = 0;  // "Size"
  std::string type;      // "Type"
};
// The record of a row: an empty path gives an empty record, a negative size
// counts as 0, the type (in any letter case) "ramdisk" or "removable" picks
// that type and anything else the other type.
models::Volatile ToVolatile(const VolatileStorageInfo& row);
// The records of the script's output (an array, or one object), rows with
// an empty path dropped. The two forms fail with their own error text.
base::Result<std::vector<models::Volatile>> ParseVolatiles(std::string_view output);

// One row of the processor query.
struct Win32Processor {
  std::string manufacturer;                      // "Manufacturer"
  std::string name;                              // "Name"
  std::uint32_t number_of_logical_processors = 0;  // "NumberOfLogicalProcessors"
  std::uint32_t max_clock_speed = 0;             // "MaxClockSpeed", MHz
};
// The processor of the query's first row (0 logical processors count as 1);
// fails when the output does not decode or holds no row.
base::Result<models::CPU> CPUFromProcessorRows(std::string_view output);

class Hardware {
 public:
  Hardware(const PlatformOptions& opts, FilesAndCommands& commands) : opts_(opts), commands_(commands) {}
  Hardware(const Hardware&) = delete;
  Hardware& operator=(const Hardware&) = delete;

  // The host information and the operating-system facts; fails only when
  // the host information cannot be read.
  base::Result<models::System> GetOperatingSystem(const base::Context& ctx);
  base::Result<models::Kernel> GetKernel(const base::Context& ctx);
  // The processor list, else the processor query; fails when both fail.
  base::Result<models::CPU> GetCPU(const base::Context& ctx);
  base::Result<models::Memory> GetMemory(const base::Context& ctx);
  // Fails only when the disk list cannot be had at all.
  base::Result<std::vector<models::Disk>> GetDisks(const base::Context& ctx);
  // Never fails: a failed or unreadable script gives an empty list.
  base::Result<std::vector<models::Volatile>> GetVolatiles(const base::Context& ctx);

  // The processor through the processor query.
  base::Result<models::CPU> CPUFromWMI();

 private:
  const PlatformOptions& opts_;
  [[maybe_unused]] FilesAndCommands& commands_;
};

}  // namespace platform
