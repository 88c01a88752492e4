#include "platform/files_commands.h"

#include "base/file.h"
#include "paths/paths.h"
#include "platform/facet.h"

namespace platform {

using facet::CommandNotAvailable;
using facet::CommandNotSupported;
using facet::NotAvailable;
using facet::NotAvailableStatus;
using facet::NotSupported;

std::string FilesAndCommands::GetDataPath() { return paths::DataDir(); }
std::string FilesAndCommands::GetConfigPath() { return paths::ConfigDir(); }
std::string FilesAndCommands::GetLogPath() { return paths::LogDir(); }
bool FilesAndCommands::FileExists(const std::string& path) { return base::FileExists(path); }

base::Result<std::string> FilesAndCommands::GetHostname(const base::Context&) {
  return NotAvailable<std::string>("GetHostname");
}
base::Result<std::string> FilesAndCommands::ReadFile(const std::string&) {
  return NotAvailable<std::string>("ReadFile");
}
base::Status FilesAndCommands::WriteFile(const std::string&, const std::string&, int) {
  return NotAvailableStatus("WriteFile");
}
base::Status FilesAndCommands::CreateDirectory(const std::string&, int) {
  return NotAvailableStatus("CreateDirectory");
}
base::Result<std::pair<std::int64_t, std::int64_t>> FilesAndCommands::GetFileInfo(const std::string&) {
  return NotSupported<std::pair<std::int64_t, std::int64_t>>("GetFileInfo");
}

CommandOutput FilesAndCommands::ExecuteCommand(const base::Context&, const std::string&,
                                               const std::vector<std::string>&) {
  return CommandNotAvailable("ExecuteCommand");
}
CommandOutput FilesAndCommands::ExecuteCommandWithOutput(const base::Context&, const std::string&,
                                                         const std::vector<std::string>&) {
  return CommandNotAvailable("ExecuteCommandWithOutput");
}
CommandOutput FilesAndCommands::ExecuteCommandWithEnv(const base::Context&, const std::map<std::string, std::string>&,
                                                      const std::string&, const std::vector<std::string>&) {
  return CommandNotSupported("ExecuteCommandWithEnv");
}
CommandOutput FilesAndCommands::ExecuteCommandWithStdin(const base::Context&, const std::string&,
                                                        const std::string&, const std::vector<std::string>&) {
  return CommandNotSupported("ExecuteCommandWithStdin");
}

}  // namespace platform
