/*
 * Gathers system facts from the os readers and from the output of tools and PowerShell scripts,
 * and turns both into models records. For the operating-system facts and the disks a configured
 * tool replaces the os reader. The processor comes from the reader first and from a script when
 * that lists nothing, and volatile storage comes from a script alone. Raw text goes through the
 * free parsers, which skip or default poor fields. The facet methods then decide whether a failure
 * becomes an error, a fallback or an empty list.
 */
#include "platform/hardware.h"

#include <cerrno>
#include <cstdlib>

#include "base/strings.h"
#include "jobexec/jobexec.h"
#include "logger/logger.h"
#include "models/codec_json.h"
#include "os/sysinfo.h"
#include "platform/rows.h"
#include "platform/tool.h"

namespace platform {

// The keys must stay in step with the property names that kVolatileScript builds.
constexpr auto CodecFields(models::codec::Tag<VolatileStorageInfo>) {
  using models::codec::Field;
  return models::codec::Record("VolatileStorageInfo", "volatile storage row",
                               Field{"Path", &VolatileStorageInfo::path},
                               Field{"Size", &VolatileStorageInfo::size},
                               Field{"Type", &VolatileStorageInfo::type});
}

// The keys are the properties that kProcessorScript selects. Both numbers are unsigned in the
// struct, so a negative one fails the decoding.
constexpr auto CodecFields(models::codec::Tag<Win32Processor>) {
  using models::codec::Field;
  using P = Win32Processor;
  return models::codec::Record("Win32Processor", "processor row",
                               Field{"Manufacturer", &P::manufacturer},
                               Field{"Name", &P::name},
                               Field{"NumberOfLogicalProcessors", &P::number_of_logical_processors},
                               Field{"MaxClockSpeed", &P::max_clock_speed});
}

}  // namespace platform

QUORVEL_CODEC_DEFINE(platform::VolatileStorageInfo);
QUORVEL_CODEC_DEFINE(platform::Win32Processor);

namespace platform {

const char kDiskFSType[] = "NTFS";
const char kVolatileRAMDisk[] = "ramdisk";
const char kVolatileRemovable[] = "removable";
const char kVolatileOther[] = "other";

namespace {

// Lists the RAM disks (drive type 6) and removable drives (2).
constexpr std::string_view kVolatileScript =
    "Get-CimInstance -ClassName Win32_LogicalDisk | Where-Object { $_.DriveType -in 2,6 } | "
    "ForEach-Object { [pscustomobject]@{ Path = $_.DeviceID + '\\'; Size = [int64]$_.Size; "
    "Type = $(if ($_.DriveType -eq 6) { 'RAMDisk' } else { 'Removable' }) } } | ConvertTo-Json -Compress";

// ConvertTo-Json writes a bare object for one processor and an array for several, so the decoder
// has to take both forms.
constexpr std::string_view kProcessorScript =
    "Get-CimInstance -ClassName Win32_Processor | "
    "Select-Object Manufacturer,Name,NumberOfLogicalProcessors,MaxClockSpeed | ConvertTo-Json -Compress";

// Calls fn for each line without its '\n'; a '\r' stays, so callers trim. Blank lines are passed
// on, but a final newline adds no extra line: "a\nb\n" gives "a" and "b", and empty text gives no
// call.
template <class Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    fn(text.substr(0, nl));
    // Must come before the next step: npos + 1 wraps to 0, so nothing would be removed and the
    // loop would not end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// substr shortens the range when s is shorter than p, so a short line compares unequal instead of
// reading past its end.
bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Strict decimal parse of the whole trimmed field: " 2000\r" gives 2000, while "12x" and an empty
// field give 0. Callers therefore cannot tell a real zero from an unreadable number.
std::uint64_t ParseUnsigned(std::string_view field) {
  std::string s(base::TrimSpace(field));
  // strtoull would accept a sign and turn "-1" into a huge value, so the first character has to be
  // a digit.
  if (s.empty() || s.front() < '0' || s.front() > '9') return 0;
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return 0;
  return static_cast<std::uint64_t>(v);
}

base::Error HostInfoError(const base::Error& cause) { return base::Error::Wrap(cause, "read host information"); }

}  // namespace

OSFacts ParseOSFacts(std::string_view output) {
  OSFacts f;
  ForEachLine(output, [&](std::string_view line) {
    line = base::TrimSpace(line);
    if (HasPrefix(line, "Caption=")) {
      // The offsets are the prefix lengths: 8 for "Caption=" and "Version=", 12 for
      // "BuildNumber=".
      f.caption = std::string(line.substr(8));
    } else if (HasPrefix(line, "Version=")) {
      f.version = std::string(line.substr(8));
    } else if (HasPrefix(line, "BuildNumber=")) {
      f.build = std::string(line.substr(12));
    }
  });
  return f;
}

models::Disk MakeDisk(std::string caption, std::uint64_t free, std::uint64_t total, std::string fstype) {
  models::Disk d;
  // Copied before the next line moves the caption away; in the other order the alias would not be
  // reliable.
  d.alias = caption;
  d.path = std::move(caption);
  d.free = free;
  d.total = total;
  // The values are unsigned, so 3000 free of 2000 would wrap to a number near 2^64 instead of
  // going negative.
  d.used = free >= total ? 0 : total - free;
  d.fstype = std::move(fstype);
  return d;
}

// Columns are read by position: node, caption, free space, size. "PC,C:,500,2000" gives disk C:
// with 500 free and 1500 used. The first line is dropped whatever it holds; a title row that came
// later would be skipped too, because the word "Size" parses as 0.
std::vector<models::Disk> ParseLogicalDisks(std::string_view output) {
  std::vector<models::Disk> out;
  bool title = true;
  ForEachLine(output, [&](std::string_view line) {
    if (title) {
      title = false;
      return;
    }
    std::vector<std::string_view> fields;
    while (true) {
      auto comma = line.find(',');
      // Empty fields are kept, so "PC,G:,,2000" still has four fields and its size stays in the
      // last one.
      fields.push_back(line.substr(0, comma));
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
    }
    if (fields.size() < 4) return;
    std::string_view caption = base::TrimSpace(fields[1]);
    if (caption.empty()) return;
    std::uint64_t free = ParseUnsigned(fields[2]);
    std::uint64_t size = ParseUnsigned(fields[3]);
    if (size == 0) return;
    out.push_back(MakeDisk(std::string(caption), free, size, kDiskFSType));
  });
  return out;
}

models::Volatile ToVolatile(const VolatileStorageInfo& row) {
  if (row.path.empty()) return {};
  models::Volatile v;
  v.path = row.path;
  // A negative size cast straight to unsigned would become enormous.
  v.size = row.size > 0 ? static_cast<std::uint64_t>(row.size) : 0;
  const std::string type = base::AsciiLower(row.type);
  v.fstype = type == "ramdisk" ? kVolatileRAMDisk : type == "removable" ? kVolatileRemovable : kVolatileOther;
  return v;
}

base::Result<std::vector<models::Volatile>> ParseVolatiles(std::string_view output) {
  // Looks at the first character and serves only to choose the error text, so the caller should
  // trim the output first, as GetVolatiles does.
  const bool list = HasPrefix(output, "[");
  auto rows = rows::Decode<VolatileStorageInfo>(output);
  if (!rows) {
    return base::Fail(base::Error::Wrap(rows.error(), list ? "decode the volatile storage list"
                                                           : "decode the volatile storage entry"));
  }
  std::vector<models::Volatile> out;
  for (const auto& r : *rows) {
    auto v = ToVolatile(r);
    if (!v.path.empty()) out.push_back(std::move(v));
  }
  return out;
}

base::Result<models::CPU> CPUFromProcessorRows(std::string_view output) {
  auto rows = rows::Decode<Win32Processor>(output);
  if (!rows) return base::Fail(base::Error::Wrap(rows.error(), "decode the processor query"));
  if (rows->empty()) return base::Fail("the processor query returned no processor");
  const Win32Processor& p = rows->front();
  models::CPU c;
  c.vendor = p.manufacturer;
  c.model = p.name;
  c.cores = p.number_of_logical_processors == 0 ? 1 : p.number_of_logical_processors;
  c.frequency = p.max_clock_speed;
  return c;
}

// --- The facet --------------------------------------------------------------

base::Result<models::System> Hardware::GetOperatingSystem(const base::Context& ctx) {
  // Read even when a tool is configured, because its version is the fallback for a tool that gives
  // none.
  auto host = os::ReadHostInfo();
  if (!host) return base::Fail(HostInfoError(host.error()));
  OSFacts facts;
  if (!opts_.os_facts_tool.empty()) {
    auto run = tool::RunTool(ctx, opts_.os_facts_tool, opts_);
    // A failed tool is not an error here: the facts stay empty, and so do the codename and build
    // of the result.
    if (run.ok()) facts = ParseOSFacts(run.out);
  } else {
    facts = {host->platform_name, host->platform_version, host->build};
  }
  models::System s;
  s.platform = os::kPlatformName;
  s.family = os::kPlatformName;
  s.codename = facts.caption;
  s.version = facts.version.empty() ? host->platform_version : facts.version;
  s.build = facts.build;
  return s;
}

base::Result<models::Kernel> Hardware::GetKernel(const base::Context&) {
  auto host = os::ReadHostInfo();
  if (!host) return base::Fail(HostInfoError(host.error()));
  return models::Kernel{.version = host->kernel_version, .arch = host->kernel_arch};
}

base::Result<models::CPU> Hardware::CPUFromWMI() {
  auto run = jobexec::RunPowerShell(kProcessorScript, opts_.powershell);
  if (!run.ok()) return base::Fail(base::Error::Wrap(*run.error, "processor query"));
  return CPUFromProcessorRows(base::TrimSpace(run.output));
}

base::Result<models::CPU> Hardware::GetCPU(const base::Context&) {
  auto cpus = os::ReadCPUInfo();
  if (!cpus || cpus->empty()) {
    logger::Warnf("processor list unavailable, asking the processor query: {}",
                  cpus ? std::string("no processor listed") : tool::Printable(cpus.error().message(), 500));
    return CPUFromWMI();
  }
  auto count = os::LogicalCPUCount();
  const os::CPUInfo& first = cpus->front();
  models::CPU c;
  c.vendor = first.vendor_id;
  c.model = first.model_name;
  // The count comes from its own query, not from the length of the list, and a failed query counts
  // as 1.
  c.cores = count ? *count : 1;
  c.frequency = first.mhz;
  c.usage_percent = 0;
  return c;
}

base::Result<models::Memory> Hardware::GetMemory(const base::Context&) {
  auto m = os::ReadMemoryStats();
  if (!m) return base::Fail(base::Error::Wrap(m.error(), "read memory statistics"));
  return models::Memory{.total = m->total, .used = m->used, .cached = m->cached, .buffered = m->buffers};
}

base::Result<std::vector<models::Disk>> Hardware::GetDisks(const base::Context& ctx) {
  if (!opts_.disk_tool.empty()) {
    auto run = tool::RunTool(ctx, opts_.disk_tool, opts_);
    // A configured tool that fails is reported; the os reader is not tried in its place.
    if (!run.ok()) return base::Fail(base::Error::Wrap(*run.error, "list logical disks"));
    return ParseLogicalDisks(run.out);
  }
  auto disks = os::ReadLogicalDisks();
  if (!disks) return base::Fail(base::Error::Wrap(disks.error(), "list logical disks"));
  std::vector<models::Disk> out;
  for (auto& d : *disks) {
    // The same two skips as in ParseLogicalDisks, so both sources leave out blank captions and
    // drives of size 0.
    if (base::TrimSpace(d.caption).empty() || d.size == 0) continue;
    out.push_back(MakeDisk(std::move(d.caption), d.free, d.size, std::move(d.fstype)));
  }
  return out;
}

base::Result<std::vector<models::Volatile>> Hardware::GetVolatiles(const base::Context&) {
  auto run = jobexec::RunPowerShell(kVolatileScript, opts_.powershell);
  if (!run.ok()) {
    logger::Debugf("volatile storage script failed: {}", tool::Printable(run.error->message(), 500));
    return std::vector<models::Volatile>{};
  }
  std::string_view out = base::TrimSpace(run.output);
  // With no matching drive the script may print nothing. These forms are settled before decoding,
  // so a machine without such drives logs no warning about unreadable output.
  if (out.empty() || out == "null" || out == "[]") return std::vector<models::Volatile>{};
  auto list = ParseVolatiles(out);
  if (!list) {
    logger::Warnf("volatile storage script output unreadable: {}", list.error());
    return std::vector<models::Volatile>{};
  }
  logger::Infof("found {} volatile storage item(s)", list->size());
  return std::move(*list);
}

}  // namespace platform
