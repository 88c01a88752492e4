#pragma once
// The bytes a directory tree holds, measured without following any link.

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace os {

struct TreeSizeOptions {
  // Directories nested deeper below the root are not entered (each open
  // level holds one descriptor).
  int max_depth = 128;
  // Entries looked at before the walk gives up with an error.
  std::uint64_t max_entries = 10'000'000;
};

// Bytes held below `path`: a path that is not a directory measures its own
// size; a directory, the sum of the sizes of every non-directory entry below
// it. No symbolic link is followed, also not at `path` itself: a link counts
// its own size. An entry whose status cannot be read, and a directory that
// cannot be opened, are skipped. Fails when `path` itself cannot be read
// (the system error, with its errno detail), when the walk exceeds
// max_entries, or when `ctx` ends.
base::Result<std::uint64_t> TreeSize(const base::Context& ctx, const std::string& path,
                                     const TreeSizeOptions& opts = {});

}  // namespace os
