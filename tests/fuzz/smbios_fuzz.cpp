// SMBIOS: the firmware's entry point and structure table as the identity
// reads them (files below the firmware root), the raw form handed to the
// UUID search, and the table walk itself.
//
// Input: a 2-byte little-endian length L, L bytes of entry point, then the
// structure table.

#include <cstdint>
#include <filesystem>

#include "fuzz_support.h"
#include "os/firmware.h"
#include "platform/identity.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::AsText(data, size);
  (void)platform::FindSMBIOSSystemUUID(in);
  if (auto uuid = platform::UUIDFromRawSMBIOS(in)) fuzz::Check(uuid->size() == 36, "raw UUID text length", *uuid);
  if (size < 2) return 0;
  std::size_t entry_len = std::min<std::size_t>(data[0] | (data[1] << 8), size - 2);
  const std::string root = fuzz::ScratchDir() + "/sysfs";
  static const bool made = [&] {
    std::filesystem::create_directories(root + "/firmware/dmi/tables");
    return true;
  }();
  (void)made;
  fuzz::WriteScratch("sysfs/firmware/dmi/tables/smbios_entry_point", in.substr(2, entry_len));
  fuzz::WriteScratch("sysfs/firmware/dmi/tables/DMI", in.substr(2 + entry_len));
  if (auto raw = os::ReadRawSMBIOS(root)) {
    if (auto uuid = platform::UUIDFromRawSMBIOS(*raw)) fuzz::Check(uuid->size() == 36, "UUID text length", *uuid);
  }
  return 0;
}
