/*
 * Collects licence records by running a fixed series of PowerShell scripts and turning their JSON
 * answers into License records. GetLicenses first asks the cache; on a miss it runs the scripts
 * one after another, hands each output to the matching decoder, joins the records and saves them.
 * A decoder reads the answer into a row type, whose CodecFields function names the JSON members,
 * then copies the row into License and masks key values on the way. A probe that fails adds no
 * records and does not stop the others.
 */
#include "platform/licenses.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/raw_json.h"
#include "base/strings.h"
#include "cache/components.h"
#include "jobexec/jobexec.h"
#include "logger/logger.h"
#include "models/codec_json.h"

namespace platform {

// Takes the place of the leading part of a key: four groups of five X, each with its hyphen, so
// that the last five characters complete a 29-character text.
const char kLicenseKeyMask[] = "XXXXX-XXXXX-XXXXX-XXXXX-";
const char kRemoteDesktopLicensed[] = "Licensed";
const char kRemoteDesktopUnlicensed[] = "Unlicensed";
const char kRemoteDesktopUnknown[] = "Unknown";

// Each script starts with a comment naming its probe.
const char kOSLicenseScript[] = R"(# probe: operating-system licence
$os = Get-CimInstance -ClassName Win32_OperatingSystem
$lic = Get-CimInstance -ClassName SoftwareLicensingProduct -Filter "ApplicationID='55c92734-d682-4d71-983e-d6ec3f16059f' AND PartialProductKey IS NOT NULL" | Select-Object -First 1
$states = @{0='Unlicensed';1='Licensed';2='OOBGrace';3='OOTGrace';4='NonGenuineGrace';5='Notification';6='ExtendedGrace'}
$edition = (Get-ItemProperty 'HKLM:\SOFTWARE\Microsoft\Windows NT\CurrentVersion' -ErrorAction SilentlyContinue).EditionID
[pscustomobject]@{
  ProductName = $os.Caption
  Edition = $edition
  PartialKey = $lic.PartialProductKey
  ActivationStatus = $states[[int]$lic.LicenseStatus]
  LicenseType = $lic.ProductKeyChannel
  Metadata = (@{ BuildNumber = $os.BuildNumber; Version = $os.Version; Description = $lic.Description } | ConvertTo-Json -Compress)
} | ConvertTo-Json -Compress)";

// Prints an empty array when no instance is registered. The PS* filter drops the properties that
// PowerShell adds to registry items, such as PSPath, which would otherwise pass for instances.
// Piping the rows unrolls the array, so a single instance is printed as a bare object, a form that
// Rows accepts. Metadata is converted to JSON text first and then quoted by the outer conversion,
// which is why MetadataText unwraps strings.
const char kDatabaseLicenseScript[] = R"(# probe: database-server licences
$names = Get-ItemProperty 'HKLM:\SOFTWARE\Microsoft\Microsoft SQL Server\Instance Names\SQL' -ErrorAction SilentlyContinue
if (-not $names) { '[]'; exit 0 }
$rows = foreach ($p in $names.PSObject.Properties | Where-Object { $_.Name -notlike 'PS*' }) {
  $setup = Get-ItemProperty ("HKLM:\SOFTWARE\Microsoft\Microsoft SQL Server\" + $p.Value + "\Setup") -ErrorAction SilentlyContinue
  [pscustomobject]@{
    InstanceName = $p.Name
    Version = $setup.Version
    Edition = $setup.Edition
    ProductKey = ''
    InstallPath = $setup.SQLPath
    Metadata = (@{ PatchLevel = $setup.PatchLevel; EditionType = $setup.EditionType } | ConvertTo-Json -Compress)
  }
}
@($rows) | ConvertTo-Json -Compress)";

// Version carries the product's name, and LicenseKey just the partial key, so the full key never
// reaches this process.
const char kProductLicenseScript[] = R"(# probe: office licences
$states = @{0='Unlicensed';1='Licensed';2='OOBGrace';3='OOTGrace';4='NonGenuineGrace';5='Notification';6='ExtendedGrace'}
$path = (Get-ItemProperty 'HKLM:\SOFTWARE\Microsoft\Office\ClickToRun\Configuration' -ErrorAction SilentlyContinue).InstallationPath
$rows = Get-CimInstance -ClassName SoftwareLicensingProduct -Filter "ApplicationID='0ff1ce15-a989-479d-af46-f275c6370663' AND PartialProductKey IS NOT NULL" |
  ForEach-Object { [pscustomobject]@{ Version = $_.Name; InstallPath = $path; ActivationStatus = $states[[int]$_.LicenseStatus]; LicenseKey = $_.PartialProductKey } }
@($rows) | ConvertTo-Json -Compress)";

// LicenseServerStatus depends on the number of listed servers and, when there are none, on whether
// the terminal-service setting was found. Logon sessions of type 10 are counted as active, so
// Active, Total and LoggedInUsers are the same number, while Disconnected and Idle are 0.
// DecodeRemoteDesktopLicense and RemoteDesktopStatus compare with the exact texts 'Not
// configured', 'Connected' and 'Unavailable', so a change of wording must be made in both places.
const char kRemoteDesktopLicenseScript[] = R"(# probe: remote-desktop licensing
$ts = Get-CimInstance -Namespace root\cimv2\TerminalServices -ClassName Win32_TerminalServiceSetting -ErrorAction SilentlyContinue
$modes = @{0='Not configured';2='Per Device';4='Per User';5='Not configured'}
$installed = [bool](Get-WindowsFeature -Name RDS-RD-Server -ErrorAction SilentlyContinue | Where-Object Installed)
$servers = @()
if ($ts) { $servers = @(($ts | Invoke-CimMethod -MethodName GetSpecifiedLicenseServerList -ErrorAction SilentlyContinue).SpecifiedLSList) }
$packs = Get-CimInstance -ClassName Win32_TSLicenseKeyPack -ErrorAction SilentlyContinue
function Counts($type) {
  $p = @($packs | Where-Object { $_.ProductType -eq $type })
  @{ Installed = [int](($p | Measure-Object TotalLicenses -Sum).Sum); Issued = [int](($p | Measure-Object IssuedLicenses -Sum).Sum); Available = [int](($p | Measure-Object AvailableLicenses -Sum).Sum) }
}
$sessions = @(Get-CimInstance -ClassName Win32_LogonSession -Filter 'LogonType=10' -ErrorAction SilentlyContinue)
$grace = 0
if ($ts) { $g = $ts | Invoke-CimMethod -MethodName GetGracePeriodDays -ErrorAction SilentlyContinue; if ($g) { $grace = [int]$g.DaysLeft } }
[pscustomobject]@{
  LicensingMode = $(if ($ts) { $modes[[int]$ts.LicensingType] } else { 'Not configured' })
  LicenseServers = $servers
  CALStatistics = @{ PerDevice = (Counts 0); PerUser = (Counts 1) }
  CurrentSessions = @{ Active = $sessions.Count; Disconnected = 0; Idle = 0; Total = $sessions.Count }
  LoggedInUsers = $sessions.Count
  LicenseServerStatus = $(if ($servers.Count -gt 0) { 'Connected' } elseif ($ts) { 'Unavailable' } else { 'Not configured' })
  GracePeriodRemainingDays = $grace
  LastContactTime = ''
  IsRDSInstalled = $installed
} | ConvertTo-Json -Compress -Depth 4)";

// Without the locator program the script prints an empty array and exits with 0, so a machine with
// no such installation gives an empty list and not a failure.
const char kEditionLicenseScript[] = R"(# probe: development-environment editions
$vswhere = Join-Path ${env:ProgramFiles(x86)} 'Microsoft Visual Studio\Installer\vswhere.exe'
if (-not (Test-Path $vswhere)) { '[]'; exit 0 }
$rows = & $vswhere -all -format json | ConvertFrom-Json | ForEach-Object {
  [pscustomobject]@{ Version = $_.catalog.productDisplayVersion; Edition = $_.displayName; InstallPath = $_.installationPath }
}
@($rows) | ConvertTo-Json -Compress)";

// Both uninstall keys are read because 32-bit programs on 64-bit Windows register under
// WOW6432Node.
const char kNamedProductLicenseScript[] = R"(# probe: document-suite installations
$keys = 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\*', 'HKLM:\SOFTWARE\WOW6432Node\Microsoft\Windows\CurrentVersion\Uninstall\*'
$rows = Get-ItemProperty $keys -ErrorAction SilentlyContinue | Where-Object { $_.DisplayName -like 'Adobe Acrobat*' } |
  ForEach-Object { [pscustomobject]@{ DisplayName = $_.DisplayName; Version = $_.DisplayVersion; InstallPath = $_.InstallLocation } }
@($rows) | ConvertTo-Json -Compress)";

namespace {

using models::License;
using models::codec::Field;

// Passed to each decode of a script's answer, so the letter case of a member name does not decide
// whether it is found.
constexpr models::DecodeOptions kRowOptions{.ignore_key_case = true};

// A member that is details as JSON: a JSON text given as a string is kept
// as it is, any other value as its compact JSON text; none is empty.
std::string MetadataText(const base::RawJson& raw) {
  if (raw.IsNull()) return {};
  auto v = base::FromRawJson(raw);
  if (v.is_string()) return v.get<std::string>();
  return raw.text();
}

// The JSON names in the field list must match the property names that kOSLicenseScript prints.
// metadata stays raw JSON because MetadataText accepts a string as well as other values.
struct OSRow {
  std::string product_name, edition, partial_key, activation_status, license_type;
  base::RawJson metadata;
};
// The Tag argument carries no data and only selects the overload by type. A row type needs such a
// function to tell the codec which JSON name fills which member.
constexpr auto CodecFields(models::codec::Tag<OSRow>) {
  return models::codec::Record("OSRow", "operating-system licence",
                               Field{"ProductName", &OSRow::product_name}, Field{"Edition", &OSRow::edition},
                               Field{"PartialKey", &OSRow::partial_key},
                               Field{"ActivationStatus", &OSRow::activation_status},
                               Field{"LicenseType", &OSRow::license_type}, Field{"Metadata", &OSRow::metadata});
}

struct DatabaseRow {
  std::string instance_name, version, edition, product_key, install_path;
  base::RawJson metadata;
};
constexpr auto CodecFields(models::codec::Tag<DatabaseRow>) {
  return models::codec::Record("DatabaseRow", "database-server licence",
                               Field{"InstanceName", &DatabaseRow::instance_name},
                               Field{"Version", &DatabaseRow::version}, Field{"Edition", &DatabaseRow::edition},
                               Field{"ProductKey", &DatabaseRow::product_key},
                               Field{"InstallPath", &DatabaseRow::install_path},
                               Field{"Metadata", &DatabaseRow::metadata});
}

struct ProductRow {
  std::string version, install_path, activation_status, license_key;
};
constexpr auto CodecFields(models::codec::Tag<ProductRow>) {
  return models::codec::Record("ProductRow", "product licence", Field{"Version", &ProductRow::version},
                               Field{"InstallPath", &ProductRow::install_path},
                               Field{"ActivationStatus", &ProductRow::activation_status},
                               Field{"LicenseKey", &ProductRow::license_key});
}

struct EditionRow {
  std::string version, edition, install_path;
};
constexpr auto CodecFields(models::codec::Tag<EditionRow>) {
  return models::codec::Record("EditionRow", "edition product", Field{"Version", &EditionRow::version},
                               Field{"Edition", &EditionRow::edition},
                               Field{"InstallPath", &EditionRow::install_path});
}

struct NamedRow {
  std::string display_name, version, install_path;
};
constexpr auto CodecFields(models::codec::Tag<NamedRow>) {
  return models::codec::Record("NamedRow", "named product", Field{"DisplayName", &NamedRow::display_name},
                               Field{"Version", &NamedRow::version}, Field{"InstallPath", &NamedRow::install_path});
}

// The remote-desktop answer, and the details record made from it.
struct LicenseCounts {
  std::int64_t installed = 0, issued = 0, available = 0;
};
constexpr auto CodecFields(models::codec::Tag<LicenseCounts>) {
  return models::codec::Record("LicenseCounts", "licence counts", Field{"Installed", &LicenseCounts::installed},
                               Field{"Issued", &LicenseCounts::issued}, Field{"Available", &LicenseCounts::available});
}
struct CALStatistics {
  LicenseCounts per_device, per_user;
};
constexpr auto CodecFields(models::codec::Tag<CALStatistics>) {
  return models::codec::Record("CALStatistics", "client access licences",
                               Field{"PerDevice", &CALStatistics::per_device}, Field{"PerUser", &CALStatistics::per_user});
}
struct SessionCounts {
  std::int64_t active = 0, disconnected = 0, idle = 0, total = 0;
};
constexpr auto CodecFields(models::codec::Tag<SessionCounts>) {
  return models::codec::Record("SessionCounts", "sessions", Field{"Active", &SessionCounts::active},
                               Field{"Disconnected", &SessionCounts::disconnected}, Field{"Idle", &SessionCounts::idle},
                               Field{"Total", &SessionCounts::total});
}
// Holds the script's answer under its capitalised names. DecodeRemoteDesktopLicense copies it to
// RemoteDesktopDetails, which has the names that are stored, so a new value has to be added to
// both types, both field lists and the copy.
struct RemoteDesktopRow {
  std::string licensing_mode;
  std::vector<std::string> license_servers;
  CALStatistics cal_statistics;
  SessionCounts current_sessions;
  std::int64_t logged_in_users = 0;
  std::string license_server_status;
  std::int64_t grace_period_remaining_days = 0;
  std::string last_contact_time;
  bool is_rds_installed = false;
};
constexpr auto CodecFields(models::codec::Tag<RemoteDesktopRow>) {
  using R = RemoteDesktopRow;
  return models::codec::Record("RemoteDesktopRow", "remote-desktop licensing",
                               Field{"LicensingMode", &R::licensing_mode}, Field{"LicenseServers", &R::license_servers},
                               Field{"CALStatistics", &R::cal_statistics},
                               Field{"CurrentSessions", &R::current_sessions},
                               Field{"LoggedInUsers", &R::logged_in_users},
                               Field{"LicenseServerStatus", &R::license_server_status},
                               Field{"GracePeriodRemainingDays", &R::grace_period_remaining_days},
                               Field{"LastContactTime", &R::last_contact_time},
                               Field{"IsRDSInstalled", &R::is_rds_installed});
}

// Has the same numbers as LicenseCounts but lower-case JSON names. It is a type of its own because
// the codec picks the names by type.
struct DetailCounts {
  std::int64_t installed = 0, issued = 0, available = 0;
};
constexpr auto CodecFields(models::codec::Tag<DetailCounts>) {
  return models::codec::Record("DetailCounts", "counts", Field{"installed", &DetailCounts::installed},
                               Field{"issued", &DetailCounts::issued}, Field{"available", &DetailCounts::available});
}
struct DetailCAL {
  DetailCounts per_device, per_user;
};
constexpr auto CodecFields(models::codec::Tag<DetailCAL>) {
  return models::codec::Record("DetailCAL", "client access licences", Field{"per_device", &DetailCAL::per_device},
                               Field{"per_user", &DetailCAL::per_user});
}
struct DetailSessions {
  std::int64_t active = 0, disconnected = 0, idle = 0, total = 0;
};
constexpr auto CodecFields(models::codec::Tag<DetailSessions>) {
  return models::codec::Record("DetailSessions", "sessions", Field{"active", &DetailSessions::active},
                               Field{"disconnected", &DetailSessions::disconnected},
                               Field{"idle", &DetailSessions::idle}, Field{"total", &DetailSessions::total});
}
// Becomes the metadata text of the licence record, so renaming a field in the list below changes
// what is stored. installed is filled from is_rds_installed.
struct RemoteDesktopDetails {
  std::string licensing_mode;
  std::vector<std::string> license_servers;
  bool installed = false;
  DetailCAL cal_statistics;
  DetailSessions current_sessions;
  std::int64_t logged_in_users = 0;
  std::string license_server_status;
  std::int64_t grace_period_remaining_days = 0;
  std::string last_contact_time;
};
constexpr auto CodecFields(models::codec::Tag<RemoteDesktopDetails>) {
  using D = RemoteDesktopDetails;
  return models::codec::Record("RemoteDesktopDetails", "remote-desktop details",
                               Field{"licensing_mode", &D::licensing_mode}, Field{"license_servers", &D::license_servers},
                               Field{"installed", &D::installed}, Field{"cal_statistics", &D::cal_statistics},
                               Field{"current_sessions", &D::current_sessions},
                               Field{"logged_in_users", &D::logged_in_users},
                               Field{"license_server_status", &D::license_server_status},
                               Field{"grace_period_remaining_days", &D::grace_period_remaining_days},
                               Field{"last_contact_time", &D::last_contact_time});
}

// A fixed error: the decoder's own would name members of an answer that
// holds licence keys.
base::Error Undecodable(std::string_view probe) { return base::Error(fmt::format("the {} answer does not decode", probe)); }

// The rows of an answer that may be an array or one object. A lone object
// counts only when its first member is not empty.
template <class Row, class First>
base::Result<std::vector<Row>> Rows(std::string_view output, std::string_view probe, First first) {
  // The array form is tried first. If that fails, the text is decoded again as one object, and it
  // is an error only when this fails too. Elements of an array are kept even when their first
  // member is empty.
  if (auto list = models::DecodeList<Row>(output, kRowOptions)) return std::move(*list);
  auto one = models::Decode<Row>(output, kRowOptions);
  if (!one) return base::Fail(Undecodable(probe));
  // first points to the member that identifies a row, for example instance_name. An object that
  // has it empty describes no installation and gives an empty list, which is a success.
  if ((*one).*first == "") return std::vector<Row>{};
  return std::vector<Row>{std::move(*one)};
}

DetailCounts Details(const LicenseCounts& c) { return {c.installed, c.issued, c.available}; }

// Judges by installed licences, not by issued or available ones. With status Connected, 0
// per-device and 5 per-user licences give Licensed, and 0 of both gives Unlicensed. With
// Unavailable the counts are ignored and the result is Unknown; other statuses, such as Not
// configured, give Unlicensed.
std::string RemoteDesktopStatus(const RemoteDesktopRow& r) {
  if (r.license_server_status == "Connected") {
    bool any = r.cal_statistics.per_device.installed > 0 || r.cal_statistics.per_user.installed > 0;
    return any ? kRemoteDesktopLicensed : kRemoteDesktopUnlicensed;
  }
  if (r.license_server_status == "Unavailable") return kRemoteDesktopUnknown;
  return kRemoteDesktopUnlicensed;
}

// The last `n` characters of UTF-8 text (a character is never cut).
std::string_view LastChars(std::string_view s, std::size_t n) {
  // Walks back one byte at a time. UTF-8 continuation bytes have the top bits 10 and do not reduce
  // n, so n reaches 0 on the first byte of a character. For the bytes 61 C3 A9 and n = 1, A9 is
  // passed over, C3 brings n to 0, and the result is C3 A9. A text with fewer than n characters is
  // returned whole.
  std::size_t i = s.size();
  while (i > 0 && n > 0) {
    --i;
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) --n;
  }
  return s.substr(i);
}

std::size_t CharCount(std::string_view s) {
  std::size_t n = 0;
  // Adds 1 for each byte that is not a continuation byte, the same rule as in LastChars, so the
  // limit and the tail in MaskLicenseKey count the same units.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

// AAAAA-BBBBB-CCCCC-DDDDD-EEEEE becomes XXXXX-XXXXX-XXXXX-XXXXX-EEEEE. The mask has a fixed
// length, so the result does not show how long the key was: ABCDEF becomes the mask followed by
// BCDEF.
std::string MaskLicenseKey(std::string_view key) {
  std::string_view k = base::TrimSpace(key);
  if (k.empty()) return {};
  // Five characters or fewer are returned as they are, without the mask. The partial keys that the
  // scripts report take this path.
  if (CharCount(k) <= 5) return std::string(k);
  return std::string(kLicenseKeyMask) + std::string(LastChars(k, 5));
}

// Makes exactly one record on success, since the script prints one object and not a list. The
// product name is fixed, and the system's caption goes into version.
base::Result<std::vector<License>> DecodeOSLicense(std::string_view output) {
  auto row = models::Decode<OSRow>(output, kRowOptions);
  if (!row) return base::Fail(Undecodable("operating-system licence"));
  License l;
  l.product_name = "Windows";
  l.version = row->product_name;
  l.edition = row->edition;
  l.license_key = MaskLicenseKey(row->partial_key);
  l.activation_status = row->activation_status;
  l.license_type = row->license_type;
  l.metadata = MetadataText(row->metadata);
  return std::vector<License>{std::move(l)};
}

base::Result<std::vector<License>> DecodeDatabaseLicenses(std::string_view output) {
  std::string_view trimmed = base::TrimSpace(output);
  // Decided before Rows, because an empty text is not JSON and would be reported as undecodable.
  // An empty array is answered here too, without decoding.
  if (trimmed.empty() || trimmed == "[]") return std::vector<License>{};
  auto rows = QV_TRY(Rows<DatabaseRow>(trimmed, "database-server licence", &DatabaseRow::instance_name));
  std::vector<License> out;
  for (auto& r : rows) {
    License l;
    // The instance name keeps the records of several instances on one machine apart, as the rest
    // of the product name is the same for them.
    l.product_name = fmt::format("SQL Server ({})", r.instance_name);
    l.version = r.version;
    l.edition = r.edition;
    l.license_key = MaskLicenseKey(r.product_key);
    l.install_path = r.install_path;
    l.metadata = MetadataText(r.metadata);
    out.push_back(std::move(l));
  }
  return out;
}

// The product's name from the script lands in version, while product_name is the same fixed text
// for all rows. edition and license_type are not set, because the script reports neither.
base::Result<std::vector<License>> DecodeProductLicenses(std::string_view output) {
  auto rows = QV_TRY(Rows<ProductRow>(output, "office licence", &ProductRow::version));
  std::vector<License> out;
  for (auto& r : rows) {
    License l;
    l.product_name = "Microsoft Office";
    l.version = r.version;
    l.license_key = MaskLicenseKey(r.license_key);
    l.activation_status = r.activation_status;
    l.install_path = r.install_path;
    out.push_back(std::move(l));
  }
  return out;
}

base::Result<std::vector<License>> DecodeRemoteDesktopLicense(std::string_view output) {
  auto row = models::Decode<RemoteDesktopRow>(output, kRowOptions);
  if (!row) return base::Fail(Undecodable("remote-desktop licensing"));
  // Both conditions must hold to report nothing. An installed role without a licensing mode still
  // gives a record, and so does a configured mode without the role.
  if (row->licensing_mode == "Not configured" && !row->is_rds_installed) return std::vector<License>{};
  RemoteDesktopDetails d;
  d.licensing_mode = row->licensing_mode;
  d.license_servers = row->license_servers;
  d.installed = row->is_rds_installed;
  // Filled by position, like the session counts below: per-device first, then per-user, as
  // declared in DetailCAL. A swap would still compile, because the two values have the same type.
  d.cal_statistics = {Details(row->cal_statistics.per_device), Details(row->cal_statistics.per_user)};
  const SessionCounts& s = row->current_sessions;
  d.current_sessions = {s.active, s.disconnected, s.idle, s.total};
  d.logged_in_users = row->logged_in_users;
  d.license_server_status = row->license_server_status;
  d.grace_period_remaining_days = row->grace_period_remaining_days;
  d.last_contact_time = row->last_contact_time;
  License l;
  l.product_name = "Remote Desktop Services";
  // The licensing mode, such as Per User, is stored as the edition. Servers, counts and sessions
  // are kept only in the metadata text.
  l.edition = row->licensing_mode;
  l.activation_status = RemoteDesktopStatus(*row);
  l.metadata = models::Encode(d);
  return std::vector<License>{std::move(l)};
}

// Sets no licence key or activation status, because the script reports none.
base::Result<std::vector<License>> DecodeEditionLicenses(std::string_view output) {
  auto rows = QV_TRY(Rows<EditionRow>(output, "edition", &EditionRow::version));
  std::vector<License> out;
  for (auto& r : rows) {
    License l;
    l.product_name = "Visual Studio";
    l.version = r.version;
    l.edition = r.edition;
    l.install_path = r.install_path;
    out.push_back(std::move(l));
  }
  return out;
}

base::Result<std::vector<License>> DecodeNamedProductLicenses(std::string_view output) {
  auto rows = QV_TRY(Rows<NamedRow>(output, "installation", &NamedRow::display_name));
  std::vector<License> out;
  for (auto& r : rows) {
    License l;
    l.product_name = "Adobe Acrobat";
    // The display name goes into version and the version number into edition; product_name does
    // not vary between rows.
    l.version = r.display_name;
    l.edition = r.version;
    l.install_path = r.install_path;
    out.push_back(std::move(l));
  }
  return out;
}

// Has no path that returns an error: failures of a probe or of saving are logged at most, and the
// result holds whatever was gathered.
base::Result<std::vector<License>> Licenses::GetLicenses(const base::Context& ctx) {
  const std::string dir = commands_.GetDataPath();
  if (auto hit = cache::Licenses().Get(dir, ctx)) return std::move(*hit);

  struct Probe {
    const char* name;
    const char* script;
    base::Result<std::vector<License>> (*decode)(std::string_view);
    bool warn_failure;    // a script that fails is a warning
    bool warn_undecoded;  // an answer that does not decode is a warning
  };
  // The order here is the order of the scripts and of the records in the result. An undecodable
  // answer is logged only for the operating-system and remote-desktop probes, and the last two
  // probes fail without any log line.
  const Probe probes[] = {
      {"operating-system licence", kOSLicenseScript, DecodeOSLicense, true, true},
      {"database-server licence", kDatabaseLicenseScript, DecodeDatabaseLicenses, true, false},
      {"office licence", kProductLicenseScript, DecodeProductLicenses, true, false},
      {"remote-desktop licensing", kRemoteDesktopLicenseScript, DecodeRemoteDesktopLicense, true, true},
      {"edition", kEditionLicenseScript, DecodeEditionLicenses, false, false},
      {"installation", kNamedProductLicenseScript, DecodeNamedProductLicenses, false, false},
  };
  std::vector<License> all;
  for (const Probe& p : probes) {
    // The caller's context, and the script runner's own deadline.
    auto [bounded, cancel] = base::WithTimeout(ctx, opts_.powershell.deadline);
    auto run = jobexec::RunInJob(bounded, p.script, opts_.powershell);
    // Called before the first continue, so the timeout is released on the failure path too. The
    // next probe gets a new deadline, again derived from the caller's context.
    cancel();
    if (!run.ok()) {
      // Only the way the script ended: its error output may repeat a key.
      if (p.warn_failure) logger::Warnf("licences: the {} probe failed", p.name);
      continue;
    }
    auto records = p.decode(run.output);
    if (!records) {
      // The message is the fixed text of Undecodable, which names the probe and repeats nothing of
      // the answer.
      if (p.warn_undecoded) logger::Warn(fmt::format("licences: {}", records.error().message()));
      continue;
    }
    all.insert(all.end(), std::make_move_iterator(records->begin()), std::make_move_iterator(records->end()));
  }
  // A failed save costs only a warning, as the gathered list is returned either way. The list is
  // saved as it stands, also when a probe added nothing.
  if (auto saved = cache::Licenses().Save(dir, all, ctx); !saved) {
    logger::Warnf("cannot cache the licence list: {}", saved.error());
  }
  return all;
}

}  // namespace platform
