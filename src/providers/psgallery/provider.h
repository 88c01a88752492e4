#pragma once
// The PowerShell Gallery provider: modules installed from a PowerShell repository.

#include <memory>
#include <string_view>

#include "providers/provider.h"

namespace psgallery {

// The provider's fixed name (its registry key).
inline constexpr std::string_view kName = "psgallery";

class Provider final : public providers::PendingPackageLister {
 public:
  explicit Provider(std::shared_ptr<providers::CommandExecutor> exec);
};

}  // namespace psgallery
