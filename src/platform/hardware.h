#pragma once
// System and hardware facts: the operating system, the kernel, the
// processor, memory, fixed disks and volatile storage.
//
// The parsers of the tools' and scripts' output are free functions beside
// the facet, so tests run them on fixtures of the real tools' output.

#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/files_commands.h"
#include "platform/options.h"
#include "platform/types.h"

namespace platform {

class Hardware {
 public:
  Hardware(const PlatformOptions& opts, FilesAndCommands& commands) : opts_(opts), commands_(commands) {}
  Hardware(const Hardware&) = delete;
  Hardware& operator=(const Hardware&) = delete;

  base::Result<models::System> GetOperatingSystem(const base::Context& ctx);
  base::Result<models::Kernel> GetKernel(const base::Context& ctx);
  base::Result<models::CPU> GetCPU(const base::Context& ctx);
  base::Result<models::Memory> GetMemory(const base::Context& ctx);
  base::Result<std::vector<models::Disk>> GetDisks(const base::Context& ctx);
  base::Result<std::vector<models::Volatile>> GetVolatiles(const base::Context& ctx);

 private:
  [[maybe_unused]] const PlatformOptions& opts_;
  [[maybe_unused]] FilesAndCommands& commands_;
};

}  // namespace platform
