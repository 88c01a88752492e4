#pragma once
// Free space of the volume that holds a path.

#include <cstdint>
#include <string>

#include "base/error.h"

namespace os {

// Bytes available to the calling user on the volume that holds `path` (an
// existing file or directory). Fails when the volume cannot be queried.
base::Result<std::uint64_t> FreeDiskSpace(const std::string& path);

}  // namespace os
