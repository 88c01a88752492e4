#pragma once
// The Windows package manager provider: packages installed through winget.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "providers/command_executor.h"
#include "providers/provider.h"

namespace winget {

// The provider's fixed name (its registry key).
inline constexpr std::string_view kName = "winget";
// The program that tells whether another program can be found on the search path.
inline constexpr std::string_view kProbeProgram = "which";

class Provider final : public providers::PackageProvider, public providers::Queryable {
 public:
  explicit Provider(std::shared_ptr<providers::CommandExecutor> exec) : exec_(std::move(exec)) {}

  // True when the probe program finds the winget program (run without a deadline).
  bool IsAvailable() override;
  std::string Name() const override { return std::string(kName); }
  // Not part of this build yet: fails with providers::ErrListingNotAvailable.
  base::Result<std::vector<models::Package>> ListPackages(const base::Context& ctx) override;

 private:
  const std::shared_ptr<providers::CommandExecutor> exec_;
};

}  // namespace winget
