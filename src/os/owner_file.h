#pragma once
// Files that only their owner may read or write, replaced atomically: the
// inventory cache writes its entries through these.

#include <string>
#include <string_view>

#include "base/error.h"

namespace os {

// Writes all of `data` to `path` as a file that only its owner may read or
// write: created with mode 0600, or truncated and set to 0600 when it exists
// already; a symbolic link at `path` is refused, never followed. The data is
// synced to disk before the call returns.
base::Status WriteOwnerOnlyFile(const std::string& path, std::string_view data);
// Sets mode 0600 on the regular file `path` without following a link.
base::Status RestrictToOwner(const std::string& path);
// Renames `from` over `to`, replacing it, and syncs the directory of `to`.
base::Status ReplaceFile(const std::string& from, const std::string& to);

}  // namespace os
