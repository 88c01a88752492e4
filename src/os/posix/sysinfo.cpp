/*
 * Collects facts about a Linux host: system identity, processors, memory, load and mounted disks.
 * The readers of host, processor, memory and mount data load a text file under a size cap and pass
 * it to a parser that works on that text alone; the processor count and load average come straight
 * from library calls. Disks take the longest path: the mount table is parsed, reduced to one entry
 * per device by DiskMounts, and each mount point left is then asked for its size.
 */
#include "os/sysinfo.h"

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include "base/file.h"
#include "base/strings.h"

namespace os {

const char kPlatformName[] = "linux";

namespace {

constexpr std::size_t kMaxProcFile = 8u << 20;

// The lines of `text` without their line feeds.
template <class Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  // An inner blank line is passed on as an empty view, but a final line feed adds none: "a\n\nb\n"
  // gives "a", "" and "b".
  while (!text.empty()) {
    auto nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Splits at runs of blanks.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t b = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > b) out.push_back(line.substr(b, i - b));
  }
  return out;
}

// Undoes the octal escapes (\040 and friends) of mountinfo fields.
std::string UnescapeMountField(std::string_view s) {
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // More than three characters must remain, so the digits exist before they are read; \040 gives
    // 0*64 + 4*8 + 0 = 32, a blank. An incomplete escape is copied as it stands.
    if (s[i] == '\\' && s.size() - i > 3 && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// The value of an os-release assignment: quotes removed, backslash escapes undone.
std::string OSReleaseValue(std::string_view v) {
  // Without the size test a lone quote would count as both its own opening and closing mark.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    const char q = v.front();
    v = v.substr(1, v.size() - 2);
    // Between single quotes a backslash is an ordinary character, so the unescaping below is
    // skipped.
    if (q == '\'') return std::string(v);
  }
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    out.push_back(v[i]);
  }
  return out;
}

// Converts a decimal KiB count to bytes: "16" gives 16384. Text without a number, or one strtoull
// reports as out of range, gives 0; a product too large for 64 bits is held at UINT64_MAX.
std::uint64_t KiB(std::string_view v) {
  std::string s(v);
  char* end = nullptr;
  // strtoull leaves errno alone on success, so an old value would look like a failure.
  errno = 0;
  unsigned long long n = std::strtoull(s.c_str(), &end, 10);
  if (errno != 0 || end == s.c_str()) return 0;
  if (n > UINT64_MAX / 1024) return UINT64_MAX;
  return static_cast<std::uint64_t>(n) * 1024;
}

}  // namespace

std::map<std::string, std::string> ParseOSRelease(std::string_view text) {
  std::map<std::string, std::string> out;
  ForEachLine(text, [&](std::string_view line) {
    line = base::TrimSpace(line);
    if (line.empty() || line.front() == '#') return;
    auto eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) return;
    std::string_view key = line.substr(0, eq);
    for (char c : key) {
      if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return;
    }
    out[std::string(key)] = OSReleaseValue(line.substr(eq + 1));
  });
  return out;
}

base::Result<HostInfo> ReadHostInfo() {
  HostInfo h;
  struct utsname u;
  if (::uname(&u) != 0) return base::Fail(base::ErrnoError("uname", errno));
  h.kernel_version = u.release;
  h.kernel_arch = u.machine;
  auto text = base::ReadFile("/etc/os-release", 64u << 10);
  if (!text) text = base::ReadFile("/usr/lib/os-release", 64u << 10);
  // With neither file readable the result still succeeds, holding just the kernel's fields.
  if (text) {
    auto kv = ParseOSRelease(*text);
    h.platform = kv["ID"];
    std::string like = kv["ID_LIKE"];
    auto sp = like.find(' ');
    // The first word names the family: "rhel centos fedora" gives "rhel". Without a blank, `sp` is
    // npos and the whole value is taken.
    h.platform_family = like.empty() ? h.platform : like.substr(0, sp);
    h.platform_version = kv["VERSION_ID"];
    h.platform_name = kv["PRETTY_NAME"].empty() ? kv["NAME"] : kv["PRETTY_NAME"];
    h.build = kv["BUILD_ID"];
  }
  return h;
}

std::vector<CPUInfo> ParseCPUInfo(std::string_view text) {
  std::vector<CPUInfo> out;
  ForEachLine(text, [&](std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view key = base::TrimSpace(line.substr(0, colon));
    std::string_view value = base::TrimSpace(line.substr(colon + 1));
    // Opens a new entry that the lines after it fill in. The match is case-sensitive: "Processor"
    // below is a model name.
    if (key == "processor") {
      out.emplace_back();
      return;
    }
    if (out.empty()) return;  // a header block before the first processor (some ARM kernels)
    CPUInfo& c = out.back();
    if (key == "vendor_id" || key == "CPU implementer") {
      if (c.vendor_id.empty()) c.vendor_id = std::string(value);
    } else if (key == "model name" || key == "cpu model" || key == "Processor") {
      if (c.model_name.empty()) c.model_name = std::string(value);
    } else if (key == "cpu MHz") {
      c.mhz = std::strtod(std::string(value).c_str(), nullptr);
    }
  });
  return out;
}

base::Result<std::vector<CPUInfo>> ReadCPUInfo() {
  auto text = base::ReadFile("/proc/cpuinfo", kMaxProcFile);
  if (!text) return base::FailWrap(text.error(), "read processor list");
  return ParseCPUInfo(*text);
}

base::Result<std::int64_t> LogicalCPUCount() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (n < 1) return base::Fail("the number of processors is not known");
  return static_cast<std::int64_t>(n);
}

base::Result<MemoryStats> ParseMemInfo(std::string_view text) {
  std::map<std::string, std::uint64_t, std::less<>> kv;
  ForEachLine(text, [&](std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    auto f = Fields(line.substr(colon + 1));
    if (f.empty()) return;
    kv[std::string(base::TrimSpace(line.substr(0, colon)))] = KiB(f[0]);
  });
  auto get = [&](std::string_view k) -> std::uint64_t {
    auto it = kv.find(k);
    return it == kv.end() ? 0 : it->second;
  };
  if (kv.find("MemTotal") == kv.end()) return base::Fail("memory statistics without MemTotal");
  MemoryStats m;
  m.total = get("MemTotal");
  m.free = get("MemFree");
  m.buffers = get("Buffers");
  m.cached = get("Cached") + get("SReclaimable");
  // Presence is tested rather than value, so a reported 0 is kept and not replaced by the
  // estimate.
  if (kv.find("MemAvailable") != kv.end()) {
    m.available = get("MemAvailable");
  } else {
    m.available = m.free + m.buffers + m.cached;
  }
  // The figures are unsigned, so subtracting an `available` above `total` would wrap to a huge
  // number.
  m.used = m.available >= m.total ? 0 : m.total - m.available;
  return m;
}

base::Result<MemoryStats> ReadMemoryStats() {
  auto text = base::ReadFile("/proc/meminfo", kMaxProcFile);
  if (!text) return base::FailWrap(text.error(), "read memory statistics");
  return ParseMemInfo(*text);
}

base::Result<LoadAverage> ReadLoadAverage() {
  double v[3] = {0, 0, 0};
  if (::getloadavg(v, 3) != 3) return base::Fail("the load average is not available");
  return LoadAverage{v[0], v[1], v[2]};
}

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> out;
  ForEachLine(text, [&](std::string_view line) {
    // id parent major:minor root mount-point options [optional...] - fstype source super-options
    auto f = Fields(line);
    if (f.size() < 7) return;
    // Between the options and the "-" stand zero or more optional fields, so the type has no fixed
    // index. In "36 35 98:0 / /mnt rw shared:1 - ext4 /dev/sda1 rw" sep becomes 7, the type is
    // f[8] and the source f[9].
    std::size_t sep = 6;
    while (sep < f.size() && f[sep] != "-") ++sep;
    if (sep + 1 >= f.size()) return;
    MountEntry m;
    m.device = std::string(f[2]);
    m.root = UnescapeMountField(f[3]);
    m.mount_point = UnescapeMountField(f[4]);
    m.fstype = UnescapeMountField(f[sep + 1]);
    if (sep + 2 < f.size()) m.source = UnescapeMountField(f[sep + 2]);
    out.push_back(std::move(m));
  });
  return out;
}

// Compares the whole type name, so "fuse.portal" is virtual while "fuse.sshfs" is not.
bool IsVirtualFileSystem(std::string_view fstype) {
  static const std::set<std::string_view> kVirtual = {
      "autofs",   "binfmt_misc", "bpf",       "cgroup",    "cgroup2",     "configfs", "debugfs",
      "devpts",   "devtmpfs",    "efivarfs",  "fusectl",   "hugetlbfs",   "mqueue",   "nsfs",
      "proc",     "pstore",      "ramfs",     "rpc_pipefs", "securityfs", "selinuxfs", "sysfs",
      "tmpfs",    "tracefs",     "squashfs",  "fuse.gvfsd-fuse", "fuse.portal"};
  return kVirtual.count(fstype) != 0;
}

std::vector<MountEntry> DiskMounts(const std::vector<MountEntry>& mounts) {
  std::vector<MountEntry> out;
  std::set<std::string> seen;
  for (const auto& m : mounts) {
    // This test precedes the device check so that a bind mount of a subdirectory, whose root is
    // not "/", cannot claim the device and hide its full mount.
    if (m.root != "/" || IsVirtualFileSystem(m.fstype)) continue;
    if (!seen.insert(m.device).second) continue;
    out.push_back(m);
  }
  return out;
}

base::Result<std::vector<LogicalDisk>> ReadLogicalDisks() {
  auto text = base::ReadFile("/proc/self/mountinfo", kMaxProcFile);
  if (!text) return base::FailWrap(text.error(), "read the mount table");
  std::vector<LogicalDisk> out;
  for (const auto& m : DiskMounts(ParseMountInfo(*text))) {
    struct statvfs st;
    if (::statvfs(m.mount_point.c_str(), &st) != 0) continue;
    LogicalDisk d;
    d.caption = m.mount_point;
    d.fstype = m.fstype;
    // f_blocks counts units of f_frsize, not f_bsize; the cast widens before the multiplication.
    d.size = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
    // f_bavail leaves out blocks reserved for the superuser, so size minus free can exceed what
    // files occupy.
    d.free = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace os
