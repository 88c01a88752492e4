#pragma once
// The installed-patches provider: the hotfixes installed on the computer,
// one row per knowledge-base number.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "providers/provider.h"

namespace patches {

// The provider's fixed name (its registry key, and the Manager of its rows).
inline constexpr std::string_view kName = "patches";
// What every knowledge-base number starts with.
inline constexpr std::string_view kKBPrefix = "KB";

// The hotfix script: the quick-fix-engineering records as a JSON array (or
// one object) of HotFixID, Description, InstalledOn, InstalledBy, Caption.
extern const std::string kHotfixScript;

class Provider final : public providers::BasicProvider, public providers::Queryable {
 public:
  explicit Provider(std::shared_ptr<providers::CommandExecutor> exec);
  // The installed hotfixes; fails when the script fails.
  base::Result<std::vector<models::Package>> ListPackages(const base::Context& ctx) override;
};

// Rows of the script's output. Elements that do not decode, and records
// without a knowledge-base number, are skipped; output that is not JSON,
// and JSON null, give no rows.
std::vector<models::Package> ParseHotfixes(std::string_view output);
// "KB<digits>" for "kb<digits>" or bare digits (trimmed, any case); empty
// for anything else.
std::string NormalizeKB(std::string_view text);
// The knowledge-base number that free text names ("...?kbid=5034441",
// "Update KB 5034441"), or empty.
std::string KBFromText(std::string_view text);
// A date in one of the layouts the records use (M/D/YYYY, an ISO date and
// time, YYYY-MM-DD, YYYYMMDD) as YYYY-MM-DD; any other text trimmed.
std::string NormalizeDate(std::string_view text);

}  // namespace patches
