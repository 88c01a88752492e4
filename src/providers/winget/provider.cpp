#include "providers/winget/provider.h"

#include <string>
#include <utility>

namespace winget {

Provider::Provider(std::shared_ptr<providers::CommandExecutor> exec) : PendingPackageLister(kName, std::move(exec)) {}

bool Provider::IsAvailable() {
  if (!Exec()) return false;
  return Exec()->ExecuteCommand(base::Context::Background(), std::string(kProbeProgram), {std::string(kName)}).ok();
}

}  // namespace winget
