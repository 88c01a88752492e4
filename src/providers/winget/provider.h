#pragma once
// The Windows package manager provider: packages installed through winget.

#include <memory>
#include <string_view>

#include "providers/provider.h"

namespace winget {

// The provider's fixed name (its registry key).
inline constexpr std::string_view kName = "winget";
// The program that tells whether another program can be found on the search path.
inline constexpr std::string_view kProbeProgram = "which";

class Provider final : public providers::PendingPackageLister {
 public:
  explicit Provider(std::shared_ptr<providers::CommandExecutor> exec);
  // True when the probe program finds the winget program (run without a deadline).
  bool IsAvailable() override;
};

}  // namespace winget
