#pragma once
// The installed-programs provider: the computer's list of installed programs.
//
// The primary listing reads the uninstall entries of the registry; when it
// fails or finds nothing, the programs that the management instrumentation
// knows are listed instead. Rows are de-duplicated by name and version.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "providers/provider.h"

namespace programs {

// The provider's fixed name (its registry key).
inline constexpr std::string_view kName = "programs";
// The Manager of a row whose script did not say where it found the entry.
inline constexpr std::string_view kDefaultSource = "programs";

// The two scripts (record-separated Name, Version, Publisher, InstallDate,
// PackageID, Source objects).
extern const std::string kPrimaryScript;
extern const std::string kFallbackScript;

class Provider final : public providers::BasicProvider, public providers::Queryable {
 public:
  explicit Provider(std::shared_ptr<providers::CommandExecutor> exec);
  // The primary listing's rows, or the fallback's when the primary failed
  // (a warning) or found nothing. Fails only when the fallback fails; the
  // error names both causes when both failed.
  base::Result<std::vector<models::Package>> ListPackages(const base::Context& ctx) override;

 private:
  base::Result<std::vector<models::Package>> RunAndParse(const base::Context& ctx, const std::string& script);
};

// Rows of record-separated script output; undecodable pieces and records
// without a name are skipped.
std::vector<models::Package> ParseEntries(std::string_view output);
// An eight-digit date (YYYYMMDD) as YYYY-MM-DD; any other text trimmed.
std::string NormalizeInstallDate(std::string_view text);
// The rows without later repeats of a name and version (letter case ignored).
std::vector<models::Package> DedupePackages(std::vector<models::Package> rows);

}  // namespace programs
