#pragma once
// Directories that only the agent's user may change.

#include <string>

#include "base/error.h"

namespace os {

// Creates `dir` with `mode` (and missing parents) when it does not exist,
// then checks that it is a real directory, not a symbolic link, that
// belongs to the calling user or the superuser and that no other user may
// write. The error names the directory and what is wrong with it.
base::Status PreparePrivateDir(const std::string& dir, unsigned mode = 0700);

// Like PreparePrivateDir, but a directory of the calling user that others
// may write is repaired (its group and other write bits are cleared) rather
// than refused. True when a repair was made. A directory of another user,
// or of the superuser that others may write, is refused.
base::Result<bool> PrepareOwnerWritableDir(const std::string& dir, unsigned mode = 0755);

// True when `path` is a regular file (not a symbolic link) of the calling
// user or the superuser that no other user may write; false for anything
// else, a missing file included.
bool IsOwnerWritableFile(const std::string& path);

}  // namespace os
