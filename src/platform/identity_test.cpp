/*
 * Checks the UUID helpers that need no access to the machine: finding the UUID in an SMBIOS table,
 * turning its bytes into text, deriving the agent UUID and reading tool output. Small builders
 * assemble binary tables in memory, and Raw puts the 8-byte header in front of one, so the search
 * is tested both alone and behind the header checks. The expected results of the derivation tests
 * are fixed texts, so a change to the namespace, prefix, separator or normalisation makes them
 * fail.
 */
#include "platform/identity.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

// Sixteen different bytes, so a swapped field shows in the text: 00112233 read as little-endian
// becomes 33221100.
const UUIDBytes kSeq = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                        0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

// One SMBIOS structure: header, `formatted_len - 4` bytes of body, strings.
std::string Structure(int type, int formatted_len, const std::vector<std::string>& strings = {},
                      const UUIDBytes* uuid = nullptr) {
  std::string s;
  s.push_back(static_cast<char>(type));
  s.push_back(static_cast<char>(formatted_len));
  s.append("\x01\x00", 2);
  std::string body(formatted_len > 4 ? formatted_len - 4 : 0, '\x01');
  // The UUID starts at offset 8 of the structure, which is body offset 4, so its 16 bytes need a
  // body of 20 and a formatted length of 24. At 23 the body has 19 bytes and keeps its filler.
  if (uuid && body.size() >= 20) {
    for (int i = 0; i < 16; ++i) body[4 + i] = static_cast<char>((*uuid)[i]);
  }
  s += body;
  if (strings.empty()) {
    // A structure without strings still ends in two zero bytes. The count is passed because append
    // would otherwise stop at the first zero and add nothing.
    s.append("\0\0", 2);
  } else {
    for (const auto& str : strings) {
      s += str;
      s.push_back('\0');
    }
    s.push_back('\0');
  }
  return s;
}

std::string System(const UUIDBytes& uuid, int len = 27) { return Structure(1, len, {"Maker", "Model"}, &uuid); }
std::string EndOfTable() { return Structure(127, 4); }

TEST(FindSMBIOSSystemUUIDTest, Search) {
  const UUIDBytes other = {0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  struct Case {
    const char* name;
    std::string table;
    std::optional<UUIDBytes> want;
  };
  // The cut lengths matter: 20 bytes end inside the 27-byte formatted part, while 26 bytes hold a
  // full 24-byte part and just two letters of its string. Where a good system structure follows
  // the end marker or the bad length, nullopt proves that the search stopped there.
  const Case cases[] = {
      {"system structure first", System(kSeq), kSeq},
      {"after other structures", Structure(0, 24, {"Vendor", "1.0"}) + Structure(3, 10) + System(kSeq), kSeq},
      {"formatted length 24 is enough", System(kSeq, 24), kSeq},
      {"formatted length 23 is skipped", System(other, 23) + System(kSeq), kSeq},
      {"end of table stops the search", Structure(0, 24) + EndOfTable() + System(kSeq), std::nullopt},
      {"length under four", std::string("\x00\x03\x00\x00\x00\x00", 6) + System(kSeq), std::nullopt},
      {"structure runs past the end", System(kSeq).substr(0, 20), std::nullopt},
      {"string set without its end", Structure(0, 24, {"Vendor"}).substr(0, 26), std::nullopt},
      {"fewer than four bytes", std::string("\x01\x1b", 2), std::nullopt},
      {"empty table", "", std::nullopt},
      {"only other structures", Structure(0, 24) + EndOfTable(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FindSMBIOSSystemUUID(c.table), c.want);
  }
}

TEST(FormatSMBIOSUUIDTest, ByteOrderByVersion) {
  struct Case {
    int major, minor;
    const char* want;
  };
  const Case cases[] = {
      {2, 5, "00112233-4455-6677-8899-aabbccddeeff"}, {2, 0, "00112233-4455-6677-8899-aabbccddeeff"},
      {2, 6, "33221100-5544-7766-8899-aabbccddeeff"}, {2, 8, "33221100-5544-7766-8899-aabbccddeeff"},
      {3, 0, "33221100-5544-7766-8899-aabbccddeeff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.major << "." << c.minor);
    auto text = FormatSMBIOSUUID(c.major, c.minor, kSeq);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.want);
  }
  UUIDBytes zeros{}, ones;
  ones.fill(0xFF);
  // Unset values are refused under both byte orders, so one check uses a version from 2.6 on and
  // the other an older one.
  EXPECT_FALSE(FormatSMBIOSUUID(3, 0, zeros).has_value());
  EXPECT_FALSE(FormatSMBIOSUUID(2, 5, ones).has_value());
}

std::string Raw(int major, int minor, const std::string& table, std::uint32_t declared) {
  std::string raw;
  raw.push_back(0);
  raw.push_back(static_cast<char>(major));
  raw.push_back(static_cast<char>(minor));
  raw.push_back(0);
  // The declared length goes out lowest byte first, so 10 becomes 0A 00 00 00. It is independent
  // of the table's real size, which lets a test make the two disagree.
  for (int i = 0; i < 4; ++i) raw.push_back(static_cast<char>((declared >> (8 * i)) & 0xFF));
  return raw + table;
}

TEST(UUIDFromRawSMBIOSTest, HeaderChecks) {
  // The table has 46 bytes: 27 formatted and 13 string bytes for the system structure, then 6 for
  // the end marker. A declared length of 10 therefore ends inside the first structure.
  std::string table = System(kSeq) + EndOfTable();
  auto size = static_cast<std::uint32_t>(table.size());
  auto ok = UUIDFromRawSMBIOS(Raw(3, 4, table, size));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(*ok, "33221100-5544-7766-8899-aabbccddeeff");
  // A shorter declared length than what was read is used as the table's end.
  EXPECT_FALSE(UUIDFromRawSMBIOS(Raw(3, 4, table, 10)).has_value());
  EXPECT_TRUE(UUIDFromRawSMBIOS(Raw(2, 4, table + "trailing", size)).has_value());

  EXPECT_FALSE(UUIDFromRawSMBIOS("short").has_value());
  EXPECT_FALSE(UUIDFromRawSMBIOS(Raw(3, 0, table, 0)).has_value());
  auto too_long = UUIDFromRawSMBIOS(Raw(3, 0, table, size + 1));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_NE(too_long.error().message().find(std::to_string(size + 1)), std::string::npos);
}

TEST(UUIDv5Test, KnownValue) {
  // The DNS namespace of RFC 4122 and a well-known name.
  const UUIDBytes dns = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                         0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  EXPECT_EQ(UUIDv5("python.org", dns), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
}

TEST(DeriveDeterministicUUIDTest, MacNotationDoesNotMatter) {
  const char* bios = "5d3b1f0a-8c2e-4b7a-9e61-0f3c2a1b4d5e";
  // Computed independently: the version-5 UUID of
  // "quorvel-agent-id:" + bios + "|" + "0242ac110002" under the agent namespace.
  const std::string want = "d46c9182-bb73-5758-b521-4cb95941e73f";
  for (const char* mac : {"02:42:ac:11:00:02", "02-42-AC-11-00-02", "02:42:AC:11:00:02", " 0242ac110002\n",
                          "02-42:ac-11:00-02"}) {
    SCOPED_TRACE(mac);
    EXPECT_EQ(DeriveDeterministicUUID(bios, mac), want);
  }
  EXPECT_EQ(DeriveDeterministicUUID("  5D3B1F0A-8C2E-4B7A-9E61-0F3C2A1B4D5E ", "02:42:ac:11:00:02"), want);
  EXPECT_EQ(DeriveDeterministicUUID(bios, "02:42:ac:11:00:03"), "fcd5d788-9914-5e49-b340-116bc315f675");
}

TEST(DeriveDeterministicUUIDTest, MissingPart) {
  // The MAC part ":-:-" is not blank, but nothing is left of it once the separators are removed.
  for (auto [bios, mac] : std::vector<std::pair<const char*, const char*>>{
           {"5d3b1f0a-8c2e-4b7a-9e61-0f3c2a1b4d5e", ""},
           {"5d3b1f0a-8c2e-4b7a-9e61-0f3c2a1b4d5e", " \t\n"},
           {"5d3b1f0a-8c2e-4b7a-9e61-0f3c2a1b4d5e", ":-:-"},
           {"  ", "02:42:ac:11:00:02"},
       }) {
    SCOPED_TRACE(std::string(bios) + "/" + mac);
    EXPECT_FALSE(DeriveDeterministicUUID(bios, mac).has_value());
  }
}

TEST(UUIDFromToolOutputTest, FirstValidUUIDLine) {
  // Looks at the length alone, 36 characters for a UUID text, so the cases depend on line handling
  // and not on the real pattern.
  auto valid = [](std::string_view s) -> std::optional<std::string> {
    if (s.size() != 36) return std::nullopt;
    return std::string(s);
  };
  struct Case {
    const char* name;
    const char* output;
    std::optional<std::string> want;
  };
  // Splitting at line feeds leaves a carriage return on the first case's value, so it passes only
  // if the value is trimmed before its length is tested. In the second, the bad line is passed
  // over and the valid line after the match is not used.
  const Case cases[] = {
      {"value line", "\r\n\r\nUUID=4C4C4544-0042-3510-8051-B4C04F4A3732\r\n\r\n",
       "4C4C4544-0042-3510-8051-B4C04F4A3732"},
      {"first valid wins", "UUID=bad\nUUID=  11111111-2222-3333-4444-555555555555 \nUUID=99999999-2222-3333-4444-555555555555",
       "11111111-2222-3333-4444-555555555555"},
      {"leading blanks are not the prefix", "  UUID=11111111-2222-3333-4444-555555555555\n", std::nullopt},
      {"no such line", "Node,UUID\nhost,11111111-2222-3333-4444-555555555555\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UUIDFromToolOutput(c.output, valid), c.want);
  }
}

}  // namespace
}  // namespace platform
