#include "platform/identity.h"

#include <openssl/evp.h>

#include <algorithm>

namespace platform {

const UUIDBytes kAgentUUIDNamespace = {0x2c, 0x50, 0x6e, 0x1c, 0x3a, 0x64, 0x48, 0x7c,
                                       0x9f, 0x05, 0x65, 0xd8, 0xb0, 0x5e, 0x90, 0x1f};
const char kAgentUUIDPrefix[] = "quorvel-agent-id:";
const char kAgentUUIDSeparator = '|';
const char kPlaceholderUUID[] = "00000000-0000-0000-0000-000000000000";
const char kUnsetAllOnesUUID[] = "ffffffff-ffff-ffff-ffff-ffffffffffff";

namespace {

std::string Hex(const UUIDBytes& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kDigits[b[i] >> 4]);
    s.push_back(kDigits[b[i] & 0x0F]);
  }
  return s;
}

std::uint8_t At(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

}  // namespace

std::optional<UUIDBytes> FindSMBIOSSystemUUID(std::string_view table) {
  std::size_t off = 0;
  while (table.size() - off >= 4) {
    std::uint8_t type = At(table, off);
    std::size_t len = At(table, off + 1);
    if (len < 4 || len > table.size() - off || type == 127) return std::nullopt;
    if (type == 1 && len >= 24) {
      UUIDBytes b;
      std::copy_n(table.begin() + static_cast<std::ptrdiff_t>(off + 8), 16, b.begin());
      return b;
    }
    // Skip the formatted area, then the string set up to its double NUL.
    std::size_t p = off + len;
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
  std::uint32_t table_len = static_cast<std::uint32_t>(At(raw, 4)) | static_cast<std::uint32_t>(At(raw, 5)) << 8 |
                            static_cast<std::uint32_t>(At(raw, 6)) << 16 |
                            static_cast<std::uint32_t>(At(raw, 7)) << 24;
  if (table_len == 0) return base::Fail("SMBIOS table is empty");
  if (table_len > raw.size() - 8) {
    return base::Failf("SMBIOS table length {} exceeds the {} bytes read", table_len, raw.size() - 8);
  }
  auto bytes = FindSMBIOSSystemUUID(raw.substr(8, table_len));
  if (!bytes) return base::Fail("no SMBIOS system information structure with a UUID");
  return FormatSMBIOSUUID(major, minor, *bytes);
}

std::string UUIDv5(std::string_view name, const UUIDBytes& ns) {
  std::string input(reinterpret_cast<const char*>(ns.data()), ns.size());
  input.append(name);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_Digest(input.data(), input.size(), digest, &digest_len, EVP_sha1(), nullptr);
  UUIDBytes b;
  std::copy_n(digest, 16, b.begin());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x50);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return Hex(b);
}

std::optional<std::string> DeriveDeterministicUUID(std::string_view bios_uuid, std::string_view mac) {
  std::string bios = AsciiLower(TrimSpace(bios_uuid));
  std::string mac_part;
  for (char c : AsciiLower(TrimSpace(mac))) {
    if (c != ':' && c != '-') mac_part.push_back(c);
  }
  if (bios.empty() || mac_part.empty()) return std::nullopt;
  std::string name = kAgentUUIDPrefix;
  name += bios;
  name.push_back(kAgentUUIDSeparator);
  name += mac_part;
  return UUIDv5(name, kAgentUUIDNamespace);
}

}  // namespace platform
