/*
 * Runs one PowerShell script through the shared executor and turns its output into package rows.
 * ListPackages sorts the run into three outcomes: output goes on to ParseModules, a
 * missing-tooling text on standard error gives an empty list, and other failures become a wrapped
 * error. The property names the script writes must match the names in CodecFields, because records
 * are decoded by them.
 */
#include "providers/psgallery/provider.h"

#include <utility>

#include "logger/logger.h"
#include "models/codec_json.h"
#include "providers/powershell.h"

namespace psgallery {
namespace {

// One installed module.
struct PSModuleEntry {
  std::string name, version, repository, author;
};

constexpr auto CodecFields(models::codec::Tag<PSModuleEntry>) {
  using models::codec::Field;
  return models::codec::Record("PSModuleEntry", "module entry", Field{"Name", &PSModuleEntry::name},
                               Field{"Version", &PSModuleEntry::version},
                               Field{"Repository", &PSModuleEntry::repository},
                               Field{"Author", &PSModuleEntry::author});
}

}  // namespace

// The script body uses $sep without setting it, so the prologue has to come first. The [string]
// casts keep each value a JSON string whatever type the cmdlet returns.
const std::string kModuleScript = providers::ScriptPrologue() + R"PS(
if (-not (Get-Command -Name Get-InstalledModule -ErrorAction SilentlyContinue)) {
  [Console]::Error.WriteLine('the PowerShell module tooling is not installed')
  exit 3
}
$records = foreach ($m in Get-InstalledModule) {
  [pscustomobject]@{
    Name = [string]$m.Name
    Version = [string]$m.Version
    Repository = [string]$m.Repository
    Author = [string]$m.Author
  } | ConvertTo-Json -Compress
}
Write-Output ($records -join $sep)
)PS";

Provider::Provider(std::shared_ptr<providers::CommandExecutor> exec) : BasicProvider(kName, std::move(exec)) {}

base::Result<std::vector<models::Package>> Provider::ListPackages(const base::Context& ctx) {
  auto run = providers::RunScript(Exec().get(), ctx, kModuleScript);
  if (!run.ok()) {
    // The match is on the text, not on exit code 3, so the script's notice and
    // kToolingMissingMarker must change together.
    if (run.err.find(kToolingMissingMarker) != std::string::npos ||
        run.err.find(kCommandMissingMarker) != std::string::npos) {
      logger::Warn("psgallery: the PowerShell module tooling is not installed; no modules listed");
      return std::vector<models::Package>{};
    }
    return base::Fail(base::Error::Wrap(providers::ScriptError(run), "run module script"));
  }
  return ParseModules(run.out);
}

std::vector<models::Package> ParseModules(std::string_view output) {
  std::vector<models::Package> rows;
  for (auto& m : providers::DecodeRecords<PSModuleEntry>(output)) {
    // A record without a name cannot identify a package, so it gives no row.
    if (m.name.empty()) continue;
    models::Package p;
    p.name = std::move(m.name);
    p.version = std::move(m.version);
    p.manager = std::string(kName);
    p.section = std::move(m.repository);
    rows.push_back(std::move(p));
  }
  return rows;
}

}  // namespace psgallery
