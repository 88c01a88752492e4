#pragma once
// Machine identity: the SMBIOS system UUID and the agent UUID derived from
// the BIOS UUID and the primary adapter's MAC address.
//
// The agent UUID's namespace, prefix and separator are permanent: every
// agent UUID ever issued depends on them (docs/protocol.md, "Machine identity").

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/strings.h"
#include "platform/options.h"

namespace re2 {
class RE2;
}

namespace platform {

using UUIDBytes = std::array<std::uint8_t, 16>;

// The namespace of agent UUIDs: 2c506e1c-3a64-487c-9f05-65d8b05e901f.
extern const UUIDBytes kAgentUUIDNamespace;
// The name of an agent UUID is kAgentUUIDPrefix + BIOS part + kAgentUUIDSeparator + MAC part.
extern const char kAgentUUIDPrefix[];
extern const char kAgentUUIDSeparator;
// UUIDs that stand for "not set"; the validity test refuses them.
extern const char kPlaceholderUUID[];
extern const char kUnsetAllOnesUUID[];

// The 16 UUID bytes of the first system-information structure (type 1,
// formatted length of at least 24) of an SMBIOS structure table; nullopt
// when the table ends (type 127, a bad length, a structure or string set
// running past the end) before one is found.
std::optional<UUIDBytes> FindSMBIOSSystemUUID(std::string_view table);

// The UUID text of SMBIOS UUID bytes: from version 2.6 on, the first three
// fields are little-endian. All-zero and all-0xFF bytes are an unset UUID
// (an error).
base::Result<std::string> FormatSMBIOSUUID(int major, int minor, const UUIDBytes& bytes);

// The UUID text from raw SMBIOS data (8-byte header, then the table); the
// header's lengths are checked against the data. The text is not yet
// validated.
base::Result<std::string> UUIDFromRawSMBIOS(std::string_view raw);

// The name-based version-5 UUID (SHA-1) of `name` under `ns`, as lower-case text.
std::string UUIDv5(std::string_view name, const UUIDBytes& ns);

// The agent UUID of a BIOS UUID and a MAC address, or nullopt when either
// part is empty (the MAC part loses colons and hyphens; both are trimmed and
// lower-cased).
std::optional<std::string> DeriveDeterministicUUID(std::string_view bios_uuid, std::string_view mac);

// The value of the first line that begins with "UUID=", trimmed, for which
// `valid` gives a value; nullopt when none does.
template <class Valid>
std::optional<std::string> UUIDFromToolOutput(std::string_view output, Valid&& valid);

// The error of a BIOS UUID search that found nothing: one line naming every
// source's failure in order and the firmware root that was read, with the
// tool's error (the last source) as its cause.
base::Error NoBiosUUIDError(std::string_view sysfs_root, const base::Error& smbios, const base::Error& product,
                            const base::Error& script, const base::Error& tool);

// White space trimmed from both ends.
using base::TrimSpace;
using base::AsciiLower;

// The machine's two identities, each found once per process.
class Identity {
 public:
  explicit Identity(const PlatformOptions& opts);
  ~Identity();
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  // The agent UUID: a name-based UUID of the BIOS UUID and the primary
  // adapter's MAC address, or the BIOS UUID when there is no MAC address.
  // Computed once; fails only when there is no BIOS UUID.
  base::Result<std::string> GetUUID(const base::Context& ctx);
  // The BIOS UUID from the first source that has a valid one (SMBIOS table,
  // product UUID, script, tool). Found once; when every source fails, the
  // error names each source's failure and where the firmware files were
  // looked for.
  base::Result<std::string> GetBiosUUID(const base::Context& ctx);

  // The validity test of UUID candidates: the trimmed, lower-cased candidate
  // when it is neither empty nor a placeholder and matches the pattern.
  std::optional<std::string> IsValidUUID(std::string_view candidate) const;

  // The BIOS UUID sources, each on its own (for tests and diagnostics).
  base::Result<std::string> BiosUUIDFromSMBIOS();
  base::Result<std::string> BiosUUIDFromProductUUID();
  base::Result<std::string> BiosUUIDFromPowerShell();
  base::Result<std::string> BiosUUIDFromTool(const base::Context& ctx);
  // The MAC address of the primary adapter (the default route's interface), as read.
  base::Result<std::string> PrimaryMACAddress();

 private:
  std::string SysfsRoot() const;

  const PlatformOptions& opts_;
  std::unique_ptr<re2::RE2> uuid_pattern_;
  mutable std::mutex mu_;
  std::string bios_uuid_;  // guarded by mu_
  std::string vm_uuid_;    // guarded by mu_
};

template <class Valid>
std::optional<std::string> UUIDFromToolOutput(std::string_view output, Valid&& valid) {
  while (!output.empty()) {
    auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    if (line.rfind("UUID=", 0) != 0) continue;
    if (auto v = valid(TrimSpace(line.substr(5)))) return v;
  }
  return std::nullopt;
}

}  // namespace platform
