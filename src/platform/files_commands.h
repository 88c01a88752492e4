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

  // The computer's host name; the error wraps the system's.
  base::Result<std::string> GetHostname(const base::Context& ctx);
  // True when the path's metadata can be read (a file or a directory);
  // false on any failure, access denial included.
  bool FileExists(const std::string& path);
  // The whole file (at most 64 MiB).
  base::Result<std::string> ReadFile(const std::string& path);
  // Creates or truncates the file and writes all of `data`; `perm` applies
  // to a new file.
  base::Status WriteFile(const std::string& path, const std::string& data, int perm);
  // Creates the directory and its missing parents with `perm`; an existing
  // directory is no error.
  base::Status CreateDirectory(const std::string& path, int perm);
  // Size and modification time; declared only.
  base::Result<std::pair<std::int64_t, std::int64_t>> GetFileInfo(const std::string& path);

  std::string GetDataPath();
  std::string GetConfigPath();
  std::string GetLogPath();

  // Runs `program` (looked up on PATH) with `args` passed as they are, no
  // shell between, standard input from /dev/null, in a job of its own that
  // is killed when `ctx` ends, after command_timeout or past
  // command_max_output bytes of output. The error is the start failure or
  // the way the run ended (an os::JobExit detail carries the exit status).
  // ExecuteCommand keeps standard output only.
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
  const PlatformOptions& opts_;
};

}  // namespace platform
