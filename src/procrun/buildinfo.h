#pragma once
// The build-information block that the components' toolchain embeds in every
// executable: the toolchain version, the main module's path and an ordered
// list of key/value build settings (among them "vcs.revision"). It is read
// straight from the file (ELF or PE), never by running the executable.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace procrun {

struct BuildInfo {
  std::string go_version;   // toolchain version text
  std::string path;         // main package path ("path" line)
  std::string module_path;  // main module path ("mod" line)
  std::string module_version;
  // Build settings in file order ("build" lines), keys and values unquoted.
  std::vector<std::pair<std::string, std::string>> settings;
};

// The block of the ELF or PE executable at `path`; nullopt when the file
// cannot be read, is neither format, or carries no (readable) block.
std::optional<BuildInfo> ReadBuildInfo(const std::string& path);

// Parses the module-information text of a block (with or without the
// 16-byte sentinels around it).
BuildInfo ParseModuleInfo(std::string_view modinfo);

// The first 8 characters of the first "vcs.revision" setting that has at
// least 8 characters; empty when there is none or the block is unreadable.
std::string ReadBuildID(const std::string& path);

// The main module's path, surrounding white space removed; empty when the
// block is unreadable.
std::string ReadModulePath(const std::string& path);

}  // namespace procrun
