// Build information: the block the components' toolchain embeds in an
// executable, found in an ELF or PE file that a download put on disk, and
// the module-information text inside it.

#include <cstdint>

#include "fuzz_support.h"
#include "procrun/buildinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::AsText(data, size);
  (void)procrun::ParseModuleInfo(in);
  const std::string path = fuzz::WriteScratch("executable", in);
  if (auto info = procrun::ReadBuildInfo(path)) {
    const std::string id = procrun::ReadBuildID(path);
    fuzz::Check(id.empty() || id.size() == 8, "build ID of 8 characters", id);
  }
  return 0;
}
