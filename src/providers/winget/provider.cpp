#include "providers/winget/provider.h"

namespace winget {

bool Provider::IsAvailable() {
  if (!exec_) return false;
  return exec_->ExecuteCommand(base::Context::Background(), std::string(kProbeProgram), {std::string(kName)}).ok();
}

base::Result<std::vector<models::Package>> Provider::ListPackages(const base::Context&) {
  return base::Fail(base::Error::Wrap(providers::ErrListingNotAvailable, kName));
}

}  // namespace winget
