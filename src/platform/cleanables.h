#pragma once
// Cleanable items: well-known directories whose content could be removed to
// free disk space, with the bytes each holds. Nothing is removed.
//
// The candidates (PlatformOptions::cleanable_candidates) are measured in
// order; one whose environment variable is unset is skipped rather than
// measured at its bare suffix, and no symbolic link is followed while
// measuring, so nothing outside a candidate is counted. The list is kept in
// the inventory cache.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/files_commands.h"
#include "platform/options.h"
#include "platform/types.h"

namespace platform {

// The path of a candidate, or nullopt when its variable is unset or empty.
std::optional<std::string> CandidatePath(const CleanableCandidate& c);

// The bytes held at `path` (a file's own size, or the sum over a
// directory's tree) without following any link; fails when the path cannot
// be read.
base::Result<std::uint64_t> PathSize(const base::Context& ctx, const std::string& path);

class Cleanables {
 public:
  Cleanables(const PlatformOptions& opts, FilesAndCommands& commands) : opts_(opts), commands_(commands) {}
  Cleanables(const Cleanables&) = delete;
  Cleanables& operator=(const Cleanables&) = delete;

  // Never fails: a candidate that cannot be measured, or holds nothing, is
  // left out.
  base::Result<std::vector<models::CleanableItem>> GetCleanableItems(const base::Context& ctx);

 private:
  const PlatformOptions& opts_;
  FilesAndCommands& commands_;
};

}  // namespace platform
