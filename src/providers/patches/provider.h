#pragma once
// The installed-patches provider: the hotfixes installed on the computer.

#include <memory>
#include <string_view>

#include "providers/provider.h"

namespace patches {

// The provider's fixed name (its registry key).
inline constexpr std::string_view kName = "patches";

class Provider final : public providers::PendingPackageLister {
 public:
  explicit Provider(std::shared_ptr<providers::CommandExecutor> exec);
};

}  // namespace patches
