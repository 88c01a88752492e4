#pragma once
// The PowerShell Gallery provider: modules installed from a PowerShell repository.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "providers/provider.h"

namespace psgallery {

// The provider's fixed name (its registry key, and the Manager of its rows).
inline constexpr std::string_view kName = "psgallery";

// The module script: record-separated Name, Version, Repository, Author objects.
extern const std::string kModuleScript;
// Standard-error texts that say the module tooling the script needs is
// missing: the script's own notice and the shell's unknown-command message.
inline constexpr std::string_view kToolingMissingMarker = "the PowerShell module tooling is not installed";
inline constexpr std::string_view kCommandMissingMarker = "'Get-InstalledModule' is not recognized";

class Provider final : public providers::BasicProvider, public providers::Queryable {
 public:
  explicit Provider(std::shared_ptr<providers::CommandExecutor> exec);
  // The installed modules, in the script's order. Without the module
  // tooling the list is empty (a warning, no error); any other failure of
  // the script is the error.
  base::Result<std::vector<models::Package>> ListPackages(const base::Context& ctx) override;
};

// Rows of the module script's output.
std::vector<models::Package> ParseModules(std::string_view output);

}  // namespace psgallery
