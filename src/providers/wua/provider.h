#pragma once
// The Windows Update provider: updates that Windows Update offers the computer.

#include <memory>
#include <string_view>

#include "providers/provider.h"

namespace wua {

// The provider's fixed name (its registry key).
inline constexpr std::string_view kName = "wua";

class Provider final : public providers::PendingUpdateLister {
 public:
  explicit Provider(std::shared_ptr<providers::CommandExecutor> exec);
};

}  // namespace wua
