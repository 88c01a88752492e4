/*
 * Lists installed programs by running one script and, if that yields nothing, a second one.
 * RunAndParse runs a script and passes its output to ParseEntries, which turns named records into
 * package rows; DedupePackages then drops repeats from whichever listing is used. The two listings
 * are never merged. The scripts and the field table of the record type share the same property
 * names, so a change to one needs the other.
 */
#include "providers/programs/provider.h"

#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/strings.h"
#include "logger/logger.h"
#include "models/codec_json.h"
#include "providers/powershell.h"

namespace programs {
namespace {

// One record of the programs scripts.
struct RegistryProgramEntry {
  std::string name, version, publisher, install_date, package_id, source;
};

// These keys must match the property names both scripts print; only letter case may differ,
// because the records are decoded with kScriptRecordOptions.
constexpr auto CodecFields(models::codec::Tag<RegistryProgramEntry>) {
  using models::codec::Field;
  return models::codec::Record("RegistryProgramEntry", "program entry",
                               Field{"Name", &RegistryProgramEntry::name},
                               Field{"Version", &RegistryProgramEntry::version},
                               Field{"Publisher", &RegistryProgramEntry::publisher},
                               Field{"InstallDate", &RegistryProgramEntry::install_date},
                               Field{"PackageID", &RegistryProgramEntry::package_id},
                               Field{"Source", &RegistryProgramEntry::source});
}

// True for empty text, so the caller checks the length as well. Comparing with '0' and '9' admits
// ASCII digits only.
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// The uninstall entries of the machine (both registry views) and of the
// user; system components and child entries of another are left out.
const std::string kPrimaryScript = providers::ScriptPrologue() + R"PS(
$roots = @(
  @{ Path = 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall'; Source = 'registry' },
  @{ Path = 'HKLM:\SOFTWARE\WOW6432Node\Microsoft\Windows\CurrentVersion\Uninstall'; Source = 'registry' },
  @{ Path = 'HKCU:\Software\Microsoft\Windows\CurrentVersion\Uninstall'; Source = 'registry-user' }
)
$records = foreach ($root in $roots) {
  if (-not (Test-Path -LiteralPath $root.Path)) { continue }
  foreach ($key in Get-ChildItem -LiteralPath $root.Path -ErrorAction SilentlyContinue) {
    $p = Get-ItemProperty -LiteralPath $key.PSPath -ErrorAction SilentlyContinue
    if (-not $p -or -not $p.DisplayName) { continue }
    if ($p.SystemComponent -eq 1 -or $p.ParentKeyName) { continue }
    [pscustomobject]@{
      Name = [string]$p.DisplayName
      Version = [string]$p.DisplayVersion
      Publisher = [string]$p.Publisher
      InstallDate = [string]$p.InstallDate
      PackageID = [string]$key.PSChildName
      Source = $root.Source
    } | ConvertTo-Json -Compress
  }
}
Write-Output ($records -join $sep)
)PS";

// The programs the management instrumentation knows (no install dates).
const std::string kFallbackScript = providers::ScriptPrologue() + R"PS(
$records = foreach ($p in Get-CimInstance -ClassName Win32_InstalledWin32Program) {
  if (-not $p.Name) { continue }
  [pscustomobject]@{
    Name = [string]$p.Name
    Version = [string]$p.Version
    Publisher = [string]$p.Vendor
    InstallDate = ''
    PackageID = [string]$p.ProgramId
    Source = 'wmi'
  } | ConvertTo-Json -Compress
}
Write-Output ($records -join $sep)
)PS";

Provider::Provider(std::shared_ptr<providers::CommandExecutor> exec) : BasicProvider(kName, std::move(exec)) {}

base::Result<std::vector<models::Package>> Provider::ListPackages(const base::Context& ctx) {
  auto primary = RunAndParse(ctx, kPrimaryScript);
  if (!primary) logger::Warnf("programs: the registry listing failed: {}", primary.error());
  // Emptiness is judged on parsed rows, not on the output: text made only of "{}" or nameless
  // records also leads to the fallback.
  if (primary && !primary->empty()) return DedupePackages(std::move(*primary));

  logger::Info("programs: no rows from the registry listing; using the fallback listing of the instrumentation");
  auto fallback = RunAndParse(ctx, kFallbackScript);
  // A failed fallback is an error even when the primary ran and found nothing; a fallback without
  // rows is a success with an empty list.
  if (!fallback) {
    if (!primary) {
      return base::Failf("registry listing failed: {}; fallback listing failed: {}", primary.error(),
                         fallback.error());
    }
    return base::Fail(base::Error::Wrap(fallback.error(), "fallback listing failed"));
  }
  return DedupePackages(std::move(*fallback));
}

base::Result<std::vector<models::Package>> Provider::RunAndParse(const base::Context& ctx,
                                                                 const std::string& script) {
  auto run = providers::RunScript(Exec().get(), ctx, script);
  // Only the run can fail here. Pieces that do not decode are dropped on the way through
  // ParseEntries, so damaged output gives fewer rows, not an error.
  if (!run.ok()) return base::Fail(base::Error::Wrap(providers::ScriptError(run), "run programs script"));
  return ParseEntries(run.out);
}

std::vector<models::Package> ParseEntries(std::string_view output) {
  std::vector<models::Package> rows;
  for (auto& e : providers::DecodeRecords<RegistryProgramEntry>(output)) {
    if (e.name.empty()) continue;
    models::Package p;
    p.name = std::move(e.name);
    p.version = std::move(e.version);
    p.package_id = std::move(e.package_id);
    p.publisher = std::move(e.publisher);
    // The scripts set Source to "registry", "registry-user" or "wmi", and that becomes the row's
    // manager.
    p.manager = e.source.empty() ? std::string(kDefaultSource) : std::move(e.source);
    p.install_date = NormalizeInstallDate(e.install_date);
    rows.push_back(std::move(p));
  }
  return rows;
}

std::string NormalizeInstallDate(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  // 20240115 is cut into 2024, 01 and 15. Only the form is tested, not the calendar, and size()
  // counts bytes.
  if (t.size() == 8 && AllDigits(t)) {
    return fmt::format("{}-{}-{}", t.substr(0, 4), t.substr(4, 2), t.substr(6, 2));
  }
  return std::string(t);
}

std::vector<models::Package> DedupePackages(std::vector<models::Package> rows) {
  std::vector<models::Package> out;
  out.reserve(rows.size());
  std::unordered_set<std::string> seen;
  for (auto& r : rows) {
    // insert reports false for a key already seen, so the first row wins and the order is kept:
    // "TOOL" 1.0 after "Tool" 1.0 has the same key, "tool|1.0". The primary script reads the
    // machine's entries before the user's, so when both hold the same name and version the
    // machine's row stays.
    if (!seen.insert(providers::DedupeKey(r.name, r.version)).second) continue;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace programs
