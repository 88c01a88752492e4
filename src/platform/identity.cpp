/*
 * Derives one UUID for the machine from firmware and network facts. GetUUID asks GetBiosUUID,
 * which tries the raw SMBIOS table, the product UUID, a PowerShell query and an external tool in
 * that order, and hashes the answer with the MAC address of the default-route interface. Without a
 * MAC address the BIOS UUID itself is the result. IsValidUUID filters and normalizes what the
 * sources deliver. Both results are cached in members guarded by mu_, where the first stored value
 * stays; the free functions parse, format and hash without shared state.
 */
#include "platform/identity.h"

#include <openssl/evp.h>
#include <re2/re2.h>

#include <algorithm>

#include <fmt/format.h>

#include "jobexec/jobexec.h"
#include "logger/logger.h"
#include "os/firmware.h"
#include "os/job.h"

namespace platform {

// The namespace, the prefix and the separator all enter the hash, so changing a byte in one of
// them changes every derived agent UUID.
const UUIDBytes kAgentUUIDNamespace = {0x2c, 0x50, 0x6e, 0x1c, 0x3a, 0x64, 0x48, 0x7c,
                                       0x9f, 0x05, 0x65, 0xd8, 0xb0, 0x5e, 0x90, 0x1f};
const char kAgentUUIDPrefix[] = "quorvel-agent-id:";
const char kAgentUUIDSeparator = '|';
const char kPlaceholderUUID[] = "00000000-0000-0000-0000-000000000000";
const char kUnsetAllOnesUUID[] = "ffffffff-ffff-ffff-ffff-ffffffffffff";
// Accepts lower-case digits only, so text has to be lowered before it is matched.
const char kUUIDPattern[] = "^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$";

namespace {

// Prints the computer-system product UUID on a line of its own.
constexpr std::string_view kBiosUUIDScript = "(Get-CimInstance -ClassName Win32_ComputerSystemProduct).UUID";

std::string Hex(const UUIDBytes& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping; 32 digits and 4 dashes fill
    // the 36 characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kDigits[b[i] >> 4]);
    s.push_back(kDigits[b[i] & 0x0F]);
  }
  return s;
}

// A plain char may be signed; without the cast a length byte of 0xF0 would become negative and
// then a huge size.
std::uint8_t At(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

}  // namespace

// Walks the structures one by one. Each starts with a type byte, the length of its formatted area
// and a two-byte handle, and is followed by its strings. The UUID is returned in table order;
// FormatSMBIOSUUID puts the bytes in printing order.
std::optional<UUIDBytes> FindSMBIOSSystemUUID(std::string_view table) {
  std::size_t off = 0;
  // The subtraction cannot wrap: the string scan stops only where p + 1 is inside the table, so
  // the next off is at most its size.
  while (table.size() - off >= 4) {
    std::uint8_t type = At(table, off);
    std::size_t len = At(table, off + 1);
    // A length under 4 would not cover the header itself, and type 127 marks the end of the table.
    if (len < 4 || len > table.size() - off || type == 127) return std::nullopt;
    // The UUID fills offsets 8 to 23, hence the 24. A shorter type 1 structure is skipped like
    // other types.
    if (type == 1 && len >= 24) {
      UUIDBytes b;
      std::copy_n(table.begin() + static_cast<std::ptrdiff_t>(off + 8), 16, b.begin());
      return b;
    }
    // Skip the formatted area, then the string set up to its double NUL.
    std::size_t p = off + len;
    // A structure without strings still ends in two NULs: with off 0 and len 24 they are found at
    // 24, and the next structure starts at 26. A missing terminator ends the search instead of
    // reading past the table.
    for (;;) {
      if (p + 1 >= table.size()) return std::nullopt;
      if (table[p] == '\0' && table[p + 1] == '\0') break;
      ++p;
    }
    off = p + 2;
  }
  return std::nullopt;
}

base::Result<std::string> FormatSMBIOSUUID(int major, int minor, const UUIDBytes& bytes) {
  bool zeros = std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t v) { return v == 0x00; });
  bool ones = std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t v) { return v == 0xFF; });
  if (zeros || ones) return base::Fail("SMBIOS system UUID is not set");
  UUIDBytes b = bytes;
  // From version 2.6 on the first three fields are stored little-endian: 33 22 11 00 55 44 77 66
  // prints as 00112233-4455-6677. Older tables print as stored, and the last eight bytes keep
  // their order in both cases.
  if (major > 2 || (major == 2 && minor >= 6)) {
    std::reverse(b.begin(), b.begin() + 4);
    std::reverse(b.begin() + 4, b.begin() + 6);
    std::reverse(b.begin() + 6, b.begin() + 8);
  }
  return Hex(b);
}

base::Result<std::string> UUIDFromRawSMBIOS(std::string_view raw) {
  if (raw.size() < 8) return base::Failf("SMBIOS data too short: {} bytes", raw.size());
  int major = At(raw, 1);
  int minor = At(raw, 2);
  // The length is little-endian and put together byte by byte, whatever the host's order: 00 01 00
  // 00 is 256. Widening before the shift keeps the top byte out of an int's sign bit.
  std::uint32_t table_len = static_cast<std::uint32_t>(At(raw, 4)) | static_cast<std::uint32_t>(At(raw, 5)) << 8 |
                            static_cast<std::uint32_t>(At(raw, 6)) << 16 |
                            static_cast<std::uint32_t>(At(raw, 7)) << 24;
  if (table_len == 0) return base::Fail("SMBIOS table is empty");
  // The size is known to be at least 8 here, so this subtraction cannot wrap, whereas table_len +
  // 8 could in 32 bits.
  if (table_len > raw.size() - 8) {
    return base::Failf("SMBIOS table length {} exceeds the {} bytes read", table_len, raw.size() - 8);
  }
  auto bytes = FindSMBIOSSystemUUID(raw.substr(8, table_len));
  if (!bytes) return base::Fail("no SMBIOS system information structure with a UUID");
  return FormatSMBIOSUUID(major, minor, *bytes);
}

// Hashes the namespace bytes followed by the name with SHA-1 and keeps the first 16 of the 20
// digest bytes, so equal input gives an equal UUID.
std::string UUIDv5(std::string_view name, const UUIDBytes& ns) {
  std::string input(reinterpret_cast<const char*>(ns.data()), ns.size());
  input.append(name);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_Digest(input.data(), input.size(), digest, &digest_len, EVP_sha1(), nullptr);
  UUIDBytes b;
  std::copy_n(digest, 16, b.begin());
  // The high four bits become version 5 and, in byte 8, the top two bits become the variant 10:
  // 0xA3 turns into 0x53, and 0xE7 into 0xA7.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x50);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return Hex(b);
}

std::optional<std::string> DeriveDeterministicUUID(std::string_view bios_uuid, std::string_view mac) {
  std::string bios = AsciiLower(TrimSpace(bios_uuid));
  std::string mac_part;
  // Case and separators are dropped so that the notation does not matter: "0A:1B" and "0a-1b" both
  // enter the hash as "0a1b".
  for (char c : AsciiLower(TrimSpace(mac))) {
    if (c != ':' && c != '-') mac_part.push_back(c);
  }
  // With one part empty the UUID would rest on the other alone, so nothing is derived and GetUUID
  // falls back to the BIOS UUID.
  if (bios.empty() || mac_part.empty()) return std::nullopt;
  std::string name = kAgentUUIDPrefix;
  name += bios;
  name.push_back(kAgentUUIDSeparator);
  name += mac_part;
  return UUIDv5(name, kAgentUUIDNamespace);
}

base::Error NoBiosUUIDError(std::string_view sysfs_root, const base::Error& smbios, const base::Error& product,
                            const base::Error& script, const base::Error& tool) {
  // A source's text may hold a tool's standard error: keep the whole error
  // on one line.
  auto flat = [](const base::Error& e) {
    std::string t = e.message();
    for (char& c : t) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    return t;
  };
  // The tool's error, from the source tried last, becomes the cause; the other three survive only
  // as text in the message.
  return base::Error::WithCause(
      fmt::format("no BIOS UUID: SMBIOS table: {}; product UUID: {}; script: {}; tool: {} (firmware facts are read "
                  "under {}; QUORVEL_SYSFS_ROOT sets another root)",
                  flat(smbios), flat(product), flat(script), flat(tool), sysfs_root),
      tool);
}

// --- The identity facet -----------------------------------------------------

Identity::Identity(const PlatformOptions& opts)
    : opts_(opts), uuid_pattern_(std::make_unique<re2::RE2>(opts_.uuid_pattern, re2::RE2::Quiet)) {}

Identity::~Identity() = default;

std::string Identity::SysfsRoot() const { return opts_.sysfs_root.empty() ? os::SysfsRoot() : opts_.sysfs_root; }

// Returns the trimmed, lower-case text, so callers must go on with the result and not with what
// they passed in.
std::optional<std::string> Identity::IsValidUUID(std::string_view candidate) const {
  std::string v = AsciiLower(TrimSpace(candidate));
  if (v.empty()) return std::nullopt;
  // All zeros stands for a UUID that was never set; all ones for one that is
  // not present (the same two values the SMBIOS source refuses as bytes).
  if (v.size() == 36 && (v == kPlaceholderUUID || v == kUnsetAllOnesUUID)) return std::nullopt;
  // A configured pattern that does not compile rejects every candidate here, and the Quiet option
  // keeps RE2 from logging why.
  if (!uuid_pattern_->ok() || !re2::RE2::FullMatch(v, *uuid_pattern_)) return std::nullopt;
  return v;
}

base::Result<std::string> Identity::BiosUUIDFromSMBIOS() {
  auto raw = os::ReadRawSMBIOS(SysfsRoot());
  if (!raw) return base::FailWrap(raw.error(), "read SMBIOS firmware table");
  auto text = QV_TRY(UUIDFromRawSMBIOS(*raw));
  // The text is lower-case hex by now, and all zeros or all ones were refused as bytes, so only
  // the configured pattern can still reject it.
  auto valid = IsValidUUID(text);
  if (!valid) return base::Failf("invalid SMBIOS system UUID {:?}", text);
  return *valid;
}

base::Result<std::string> Identity::BiosUUIDFromProductUUID() {
  auto data = os::ReadProductUUID(SysfsRoot());
  if (!data) return base::Fail(data.error());
  if (TrimSpace(*data).empty()) return base::Fail("product UUID is empty");
  auto valid = IsValidUUID(*data);
  if (!valid) return base::Fail("no valid product UUID");
  return *valid;
}

base::Result<std::string> Identity::BiosUUIDFromPowerShell() {
  auto run = jobexec::RunPowerShell(kBiosUUIDScript, opts_.powershell);
  if (!run.ok()) return base::FailWrap(*run.error, "BIOS UUID script");
  std::string_view out = run.output;
  // The first line that validates wins, so blank lines or other text before it do no harm. Without
  // a newline, substr takes the whole rest and the loop ends.
  while (!out.empty()) {
    auto nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view{} : out.substr(nl + 1);
    if (auto v = IsValidUUID(line)) return *v;
  }
  return base::Fail("BIOS UUID script printed no valid UUID");
}

base::Result<std::string> Identity::BiosUUIDFromTool(const base::Context& ctx) {
  if (opts_.bios_uuid_tool.empty()) return base::Fail("no BIOS UUID tool");
  os::JobCommand cmd;
  cmd.program = opts_.bios_uuid_tool.front();
  // The emptiness check above makes begin() + 1 valid; a list of one element gives no arguments.
  cmd.args.assign(opts_.bios_uuid_tool.begin() + 1, opts_.bios_uuid_tool.end());
  cmd.use_cgroup = opts_.powershell.use_cgroup;
  auto run = os::RunJob(ctx, cmd);
  if (!run) return base::FailWrap(run.error(), "run {}", cmd.program);
  if (run->wait_error) return base::FailWrap(*run->wait_error, "run {}", cmd.program);
  auto v = UUIDFromToolOutput(run->out, [this](std::string_view s) { return IsValidUUID(s); });
  if (!v) return base::Failf("{} printed no line with a valid UUID", cmd.program);
  return *v;
}

base::Result<std::string> Identity::GetBiosUUID(const base::Context& ctx) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only a success is cached. After a failure the member stays empty and the next call asks the
    // sources again.
    if (!bios_uuid_.empty()) return bios_uuid_;
  }
  auto store = [this](std::string v) -> std::string {
    std::lock_guard<std::mutex> lock(mu_);
    // Two callers may probe at the same time; the first to store wins and the other is handed that
    // value, so both return the same UUID.
    if (bios_uuid_.empty()) bios_uuid_ = std::move(v);
    return bios_uuid_;
  };
  // The sources are asked without holding the lock. When all fail, the one
  // error names every source's failure, so that a computer without
  // firmware tables shows where each was looked for.
  auto smbios = BiosUUIDFromSMBIOS();
  if (smbios) return store(*smbios);
  auto product = BiosUUIDFromProductUUID();
  if (product) return store(*product);
  auto script = BiosUUIDFromPowerShell();
  if (script) return store(*script);
  // The context reaches only this source; the three before it run without it.
  auto tool = BiosUUIDFromTool(ctx);
  if (tool) return store(*tool);
  return base::Fail(NoBiosUUIDError(SysfsRoot(), smbios.error(), product.error(), script.error(), tool.error()));
}

// The interface that carries the default route counts as primary. Its first non-blank line is
// returned as it stands, without a check of its format.
base::Result<std::string> Identity::PrimaryMACAddress() {
  std::string root = SysfsRoot();
  std::string table = opts_.route_table.empty() ? os::RouteTablePath(root) : opts_.route_table;
  auto iface = os::DefaultRouteInterface(table);
  if (!iface) return base::FailWrap(iface.error(), "primary network adapter");
  auto data = os::InterfaceAddress(root, *iface);
  if (!data) return base::FailWrap(data.error(), "MAC address of {}", *iface);
  std::string_view out = *data;
  while (!out.empty()) {
    auto nl = out.find('\n');
    std::string_view line = TrimSpace(out.substr(0, nl));
    out = nl == std::string_view::npos ? std::string_view{} : out.substr(nl + 1);
    if (!line.empty()) return std::string(line);
  }
  return base::Failf("no MAC address for {}", *iface);
}

base::Result<std::string> Identity::GetUUID(const base::Context& ctx) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!vm_uuid_.empty()) return vm_uuid_;
  }
  // mu_ is free again at this point, as it must be: GetBiosUUID locks the same non-recursive
  // mutex.
  std::string bios = QV_TRY(GetBiosUUID(ctx));
  auto store = [this](std::string v) -> std::string {
    std::lock_guard<std::mutex> lock(mu_);
    if (vm_uuid_.empty()) vm_uuid_ = std::move(v);
    return vm_uuid_;
  };
  auto mac = PrimaryMACAddress();
  if (!mac) {
    logger::Warnf("Primary MAC address unavailable, using the BIOS UUID as agent UUID: {}", mac.error());
    // The fallback is cached too, so a MAC address that turns up later does not change the UUID
    // this object reports.
    return store(bios);
  }
  auto derived = DeriveDeterministicUUID(bios, *mac);
  // Reached when the address text holds nothing but separators.
  if (!derived) return store(bios);
  // The stored value is logged and returned, since another caller may have stored first.
  std::string v = store(*derived);
  logger::Infof("Agent UUID: {}", v);
  return v;
}

}  // namespace platform
