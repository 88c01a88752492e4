// The Windows Update scripts. Each uses only what the computer has: a
// missing module, class or COM server fails that script, and the provider
// goes on with the next way.
#include <string>

#include <fmt/format.h>

#include "providers/powershell.h"
#include "providers/wua/provider.h"

namespace wua {
namespace {

// Swapped for the real action by FillPlaceholder. The scripts are full of braces, which a fmt
// format string would need doubled.
constexpr std::string_view kActionPlaceholder = "%ACTION%";
// Stands inside a double-quoted PowerShell string, so the text put there may hold single quotes
// but no double quote or dollar sign. The filled result is IsInstalled=0 and Type='Software'.
constexpr std::string_view kCriterionPlaceholder = "%CRITERION%";

// The search for what is not installed yet.
std::string SearchCriterion() { return fmt::format("IsInstalled={} and Type='{}'", 0, "Software"); }

// `ConvertTo-QvUpdate`: one update object of the update agent as one record.
constexpr std::string_view kUpdateRecordFunction = R"PS(
function ConvertTo-QvUpdate($u, $kb) {
  if (-not $kb -and $u.KBArticleIDs -and $u.KBArticleIDs.Count -gt 0) { $kb = 'KB' + $u.KBArticleIDs.Item(0) }
  $names = @()
  if ($u.Categories) { foreach ($c in $u.Categories) { $names += [string]$c.Name } }
  [pscustomobject]@{
    Title = [string]$u.Title
    Size = [double]$u.MaxDownloadSize
    KB = [string]$kb
    Categories = ($names -join ', ')
    Severity = [string]$u.MsrcSeverity
    Description = [string]$u.Description
    IsDownloaded = [bool]$u.IsDownloaded
    SupportUrl = [string]$u.SupportUrl
  } | ConvertTo-Json -Compress
}
)PS";

// The PSWindowsUpdate module, imported only when it is installed.
constexpr std::string_view kPSWindowsUpdateTemplate = R"PS(
if (-not (Get-Module -ListAvailable -Name PSWindowsUpdate)) {
  [Console]::Error.WriteLine('the PSWindowsUpdate module is not installed')
  exit 3
}
Import-Module PSWindowsUpdate
%ACTION%
)PS";

// The false Confirm suppresses the prompt, and Out-Null keeps the module's objects out of the
// script's output.
constexpr std::string_view kPSWindowsUpdateDownloadAction = R"PS(
Get-WindowsUpdate -Download -AcceptAll -IgnoreReboot -Confirm:$false | Out-Null
)PS";

// The loop collects one JSON text per update and joins them with $sep, which the prologue has to
// define. With no updates the join gives an empty string, and ParseUpdates returns no rows for it.
// The module's own KB is passed on; ConvertTo-QvUpdate builds one from the article numbers only
// when it is empty.
constexpr std::string_view kPSWindowsUpdateListAction = R"PS(
$records = foreach ($u in Get-WindowsUpdate -IgnoreReboot) { ConvertTo-QvUpdate $u ([string]$u.KB) }
Write-Output ($records -join $sep)
)PS";

// Selects updates that are not downloaded yet and whose licence terms are accepted; an empty
// selection ends the script without a download. Result codes other than 2 and 3 throw, so 4 gives
// "the download ended with result code 4". The [void] keeps the index returned by Add out of the
// output.
constexpr std::string_view kSessionDownloadTemplate = R"PS(
$session = New-Object -ComObject Microsoft.Update.Session
$result = $session.CreateUpdateSearcher().Search("%CRITERION%")
$todo = New-Object -ComObject Microsoft.Update.UpdateColl
foreach ($u in $result.Updates) { if (-not $u.IsDownloaded -and $u.EulaAccepted) { [void]$todo.Add($u) } }
if ($todo.Count -gt 0) {
  $downloader = $session.CreateUpdateDownloader()
  $downloader.Updates = $todo
  $r = $downloader.Download()
  if ($r.ResultCode -ne 2 -and $r.ResultCode -ne 3) { throw "the download ended with result code $($r.ResultCode)" }
}
)PS";

// Passes an empty KB, so ConvertTo-QvUpdate prefixes the first article number: 5034123 becomes
// KB5034123. Further numbers of the same update are not reported.
constexpr std::string_view kSessionListTemplate = R"PS(
$session = New-Object -ComObject Microsoft.Update.Session
$result = $session.CreateUpdateSearcher().Search("%CRITERION%")
$records = foreach ($u in $result.Updates) { ConvertTo-QvUpdate $u '' }
Write-Output ($records -join $sep)
)PS";

// Creates the searcher and downloader directly, with no session object. The criterion is written
// out here and in the list body below, so a change to SearchCriterion has to be repeated in both.
constexpr std::string_view kCOMDownloadBody = R"PS(
$searcher = New-Object -ComObject Microsoft.Update.Searcher
$result = $searcher.Search("IsInstalled=0 and Type='Software'")
$todo = New-Object -ComObject Microsoft.Update.UpdateColl
foreach ($u in $result.Updates) { if (-not $u.IsDownloaded -and $u.EulaAccepted) { [void]$todo.Add($u) } }
if ($todo.Count -gt 0) {
  $downloader = New-Object -ComObject Microsoft.Update.Downloader
  $downloader.Updates = $todo
  $r = $downloader.Download()
  if ($r.ResultCode -ne 2 -and $r.ResultCode -ne 3) { throw "the download ended with result code $($r.ResultCode)" }
}
)PS";

constexpr std::string_view kCOMListBody = R"PS(
$searcher = New-Object -ComObject Microsoft.Update.Searcher
$result = $searcher.Search("IsInstalled=0 and Type='Software'")
$records = foreach ($u in $result.Updates) { ConvertTo-QvUpdate $u '' }
Write-Output ($records -join $sep)
)PS";

// Builds its records itself, with the same keys as ConvertTo-QvUpdate but fixed values for size,
// categories, download state and support address. The empty categories make UpdateType answer
// "update" for these rows. Its search has no Type clause, unlike the COM ones, and a ReturnValue
// other than 0 throws before anything is printed.
constexpr std::string_view kWMIListBody = R"PS(
$scan = Invoke-CimMethod -Namespace root/Microsoft/Windows/WindowsUpdate -ClassName MSFT_WUOperations `
  -MethodName ScanForUpdates -Arguments @{ SearchCriteria = "IsInstalled=0" }
if ($scan.ReturnValue -ne 0) { throw "the update scan returned $($scan.ReturnValue)" }
$records = foreach ($u in $scan.Updates) {
  $kb = ''
  if ($u.KBArticleID) { $kb = 'KB' + $u.KBArticleID }
  [pscustomobject]@{
    Title = [string]$u.Title
    Size = 0
    KB = $kb
    Categories = ''
    Severity = [string]$u.MsrcSeverity
    Description = [string]$u.Description
    IsDownloaded = $false
    SupportUrl = ''
  } | ConvertTo-Json -Compress
}
Write-Output ($records -join $sep)
)PS";

// Installed modules whose repository has a newer version. Asking the
// repository installs nothing.
constexpr std::string_view kModuleUpdateBody = R"PS(
if (-not (Get-Command -Name Find-Module -ErrorAction SilentlyContinue)) {
  [Console]::Error.WriteLine('the PowerShell module tooling is not installed')
  exit 3
}
$records = foreach ($m in Get-InstalledModule) {
  $latest = Find-Module -Name $m.Name -Repository $m.Repository -ErrorAction SilentlyContinue
  if (-not $latest) { continue }
  try { $newer = [version]$latest.Version -gt [version]$m.Version } catch { $newer = [string]$latest.Version -ne [string]$m.Version }
  if (-not $newer) { continue }
  [pscustomobject]@{
    Name = [string]$m.Name
    CurrentVersion = [string]$m.Version
    LatestVersion = [string]$latest.Version
    Repository = [string]$m.Repository
  } | ConvertTo-Json -Compress
}
Write-Output ($records -join $sep)
)PS";

// The order matters: the prologue sets what the bodies rely on, such as $sep, and PowerShell must
// have run a function definition before a later line calls it.
std::string WithPrologue(std::string_view body) {
  return providers::ScriptPrologue() + std::string(kUpdateRecordFunction) + std::string(body);
}

}  // namespace

// Filled during static initialisation, like the strings below, so an initialiser in another source
// file cannot count on its contents. When the module is missing, the script exits with 3 before it
// reaches the action.
const std::string kPSWindowsUpdateDownloadScript =
    WithPrologue(providers::FillPlaceholder(kPSWindowsUpdateTemplate, kActionPlaceholder, kPSWindowsUpdateDownloadAction));
const std::string kPSWindowsUpdateListScript =
    WithPrologue(providers::FillPlaceholder(kPSWindowsUpdateTemplate, kActionPlaceholder, kPSWindowsUpdateListAction));
const std::string kSessionDownloadScript =
    WithPrologue(providers::FillPlaceholder(kSessionDownloadTemplate, kCriterionPlaceholder, SearchCriterion()));
const std::string kSessionListScript =
    WithPrologue(providers::FillPlaceholder(kSessionListTemplate, kCriterionPlaceholder, SearchCriterion()));
const std::string kCOMDownloadScript = WithPrologue(kCOMDownloadBody);
const std::string kCOMListScript = WithPrologue(kCOMListBody);
const std::string kWMIListScript = WithPrologue(kWMIListBody);
// Versions compare number by number, so 5.10.0 is newer than 5.9.0. When one does not convert to
// [version], as with a suffix like -beta1, any difference counts as newer. A module that its
// repository does not return is skipped.
const std::string kModuleUpdateScript = WithPrologue(kModuleUpdateBody);

}  // namespace wua
