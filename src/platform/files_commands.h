#pragma once
// Files and commands: the computer's name, the install paths, file access
// and child processes. The other facets run their tools through it, and the
// facade hands it to the package providers as their command executor.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/options.h"
#include "platform/types.h"

namespace platform {

class FilesAndCommands {
 public:
  explicit FilesAndCommands(const PlatformOptions& opts) : opts_(opts) {}
  FilesAndCommands(const FilesAndCommands&) = delete;
  FilesAndCommands& operator=(const FilesAndCommands&) = delete;

  base::Result<std::string> GetHostname(const base::Context& ctx);
  // True when the path's metadata can be read (a file or a directory).
  bool FileExists(const std::string& path);
  base::Result<std::string> ReadFile(const std::string& path);
  base::Status WriteFile(const std::string& path, const std::string& data, int perm);
  base::Status CreateDirectory(const std::string& path, int perm);
  // Size and modification time; declared only.
  base::Result<std::pair<std::int64_t, std::int64_t>> GetFileInfo(const std::string& path);

  std::string GetDataPath();
  std::string GetConfigPath();
  std::string GetLogPath();

  CommandOutput ExecuteCommand(const base::Context& ctx, const std::string& program,
                               const std::vector<std::string>& args);
  CommandOutput ExecuteCommandWithOutput(const base::Context& ctx, const std::string& program,
                                         const std::vector<std::string>& args);
  // Declared only.
  CommandOutput ExecuteCommandWithEnv(const base::Context& ctx, const std::map<std::string, std::string>& env,
                                      const std::string& program, const std::vector<std::string>& args);
  // Declared only.
  CommandOutput ExecuteCommandWithStdin(const base::Context& ctx, const std::string& program,
                                        const std::string& stdin_text, const std::vector<std::string>& args);

 private:
  [[maybe_unused]] const PlatformOptions& opts_;
};

}  // namespace platform
