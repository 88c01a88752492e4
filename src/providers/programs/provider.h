#pragma once
// The installed-programs provider: the computer's list of installed programs.

#include <memory>
#include <string_view>

#include "providers/provider.h"

namespace programs {

// The provider's fixed name (its registry key).
inline constexpr std::string_view kName = "programs";

class Provider final : public providers::PendingPackageLister {
 public:
  explicit Provider(std::shared_ptr<providers::CommandExecutor> exec);
};

}  // namespace programs
