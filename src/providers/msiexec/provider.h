#pragma once
// The Windows Installer provider: known to the registry, lists nothing itself.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "providers/command_executor.h"
#include "providers/provider.h"

namespace msiexec {

// The provider's fixed name (its registry key).
inline constexpr std::string_view kName = "msiexec";

class Provider final : public providers::PackageProvider {
 public:
  explicit Provider(std::shared_ptr<providers::CommandExecutor> exec) : exec_(std::move(exec)) {}

  // Always true.
  bool IsAvailable() override;
  std::string Name() const override { return std::string(kName); }


 private:
  const std::shared_ptr<providers::CommandExecutor> exec_;
};

}  // namespace msiexec
