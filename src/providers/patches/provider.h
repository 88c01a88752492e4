#pragma once
// The installed-patches provider: the hotfixes installed on the computer.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "providers/command_executor.h"
#include "providers/provider.h"

namespace patches {

// The provider's fixed name (its registry key).
inline constexpr std::string_view kName = "patches";

class Provider final : public providers::PackageProvider, public providers::Queryable {
 public:
  explicit Provider(std::shared_ptr<providers::CommandExecutor> exec) : exec_(std::move(exec)) {}

  // Always true.
  bool IsAvailable() override;
  std::string Name() const override { return std::string(kName); }
  // Not part of this build yet: fails with providers::ErrListingNotAvailable.
  base::Result<std::vector<models::Package>> ListPackages(const base::Context& ctx) override;

 private:
  const std::shared_ptr<providers::CommandExecutor> exec_;
};

}  // namespace patches
