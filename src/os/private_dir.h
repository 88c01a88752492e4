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

}  // namespace os
