#pragma once
// The executable-installer provider: known to the registry, lists nothing itself.

#include <memory>
#include <string_view>

#include "providers/provider.h"

namespace exe {

// The provider's fixed name (its registry key).
inline constexpr std::string_view kName = "exe";

class Provider final : public providers::BasicProvider {
 public:
  explicit Provider(std::shared_ptr<providers::CommandExecutor> exec);
};

}  // namespace exe
