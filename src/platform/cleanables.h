#pragma once
// Cleanable items: well-known directories whose content could be removed to
// free disk space, with the bytes each holds. Nothing is removed.

#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/files_commands.h"
#include "platform/options.h"
#include "platform/types.h"

namespace platform {

class Cleanables {
 public:
  Cleanables(const PlatformOptions& opts, FilesAndCommands& commands) : opts_(opts), commands_(commands) {}
  Cleanables(const Cleanables&) = delete;
  Cleanables& operator=(const Cleanables&) = delete;

  base::Result<std::vector<models::CleanableItem>> GetCleanableItems(const base::Context& ctx);

 private:
  [[maybe_unused]] const PlatformOptions& opts_;
  [[maybe_unused]] FilesAndCommands& commands_;
};

}  // namespace platform
