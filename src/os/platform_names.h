#pragma once
// Names that differ between the platforms the agent is built for: the
// suffix of executable files and the names of the running operating system
// and processor architecture as release artifacts are named after them.

#include <string_view>

namespace os {

// ".exe" on Windows, empty on Linux: the active file, versioned files and
// every other executable the agent names.
std::string_view ExecutableSuffix();

// "windows" or "linux".
std::string_view OSName();

// "amd64", "arm64" or "386" ("unknown" on any other processor).
std::string_view ArchName();

}  // namespace os
