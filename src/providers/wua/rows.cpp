/*
 * Turns the text printed by the listing scripts into models::Update rows. Records are decoded into
 * small structs, laid over a fixed row template and completed. ParseUpdates drops excluded titles
 * first, then has the helpers further down work out version, type and priority from the title,
 * categories and severity. Module updates take a shorter path, with no title filter and no derived
 * values. Neither parser removes repeats; that is a separate pass over finished rows.
 */
#include "providers/wua/rows.h"

#include <array>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/raw_json.h"
#include "base/strings.h"
#include "models/codec_json.h"
#include "providers/powershell.h"
#include "providers/wua/provider.h"

namespace wua {
namespace {

// One update as the listing scripts print it. Size, Description,
// IsDownloaded and SupportUrl are not reported, so they are taken as any
// JSON value: the sources give Size as an integer or a decimal, and a
// stray value there must not cost the row.
struct PSUpdateInfo {
  std::string title;
  base::RawJson size;
  std::string kb, categories, severity;
  base::RawJson description, is_downloaded, support_url;
};

// Ties JSON keys to members for DecodeRecords. The tests show that the letter case of a key does
// not matter, that absent keys are accepted, and that a number under KB, a text member, loses the
// record.
constexpr auto CodecFields(models::codec::Tag<PSUpdateInfo>) {
  using models::codec::Field;
  return models::codec::Record("PSUpdateInfo", "update record", Field{"Title", &PSUpdateInfo::title},
                               Field{"Size", &PSUpdateInfo::size}, Field{"KB", &PSUpdateInfo::kb},
                               Field{"Categories", &PSUpdateInfo::categories},
                               Field{"Severity", &PSUpdateInfo::severity},
                               Field{"Description", &PSUpdateInfo::description},
                               Field{"IsDownloaded", &PSUpdateInfo::is_downloaded},
                               Field{"SupportUrl", &PSUpdateInfo::support_url});
}

// One PowerShell module with a newer version in its repository.
struct PSModuleUpdate {
  std::string name, current_version, latest_version, repository;
};

constexpr auto CodecFields(models::codec::Tag<PSModuleUpdate>) {
  using models::codec::Field;
  return models::codec::Record("PSModuleUpdate", "module update", Field{"Name", &PSModuleUpdate::name},
                               Field{"CurrentVersion", &PSModuleUpdate::current_version},
                               Field{"LatestVersion", &PSModuleUpdate::latest_version},
                               Field{"Repository", &PSModuleUpdate::repository});
}

// Must stay in lower case, because IsExcludedTitle searches a lowered title for them. The last
// phrase needs its "of": a title that merely ends in "Preview" is not caught by it.
constexpr std::array<std::string_view, 6> kExcludedTitlePhrases = {
    "security intelligence update", "definition update", "antimalware platform",
    "malicious software removal tool", "defender antivirus", "preview of",
};

// Tried in order; each captures the version.
const std::array<const RE2*, 4>& VersionPatterns() {
  static const RE2 explicit_version(R"((?i)\(version\s+(\d+(?:\.\d+)+)\))");
  static const RE2 month(R"(\b(\d{4}-\d{2})\b)");
  static const RE2 feature(R"((?i)\bversion\s+(\d{2}H\d)\b)");
  static const RE2 dotted(R"(\b(\d+(?:\.\d+){1,3})\b)");
  // This order decides, not the position in the title: in "2024-01 Cumulative Update for Windows
  // 11 Version 23H2" the month wins over the feature release. The dotted pattern is the broadest
  // and comes last, since it takes any number like 4.8.1.
  static const std::array<const RE2*, 4> all = {&explicit_version, &month, &feature, &dotted};
  return all;
}
// Makes a call during static initialisation, so the expressions are compiled then and not in the
// first parse.
[[maybe_unused]] const bool kPatternsReady = VersionPatterns()[0]->ok();

struct TypeKeyword {
  std::string_view keyword, label;
};
// The first keyword found anywhere in the text wins, so "Critical Updates, Security Updates" gives
// "security".
constexpr std::array<TypeKeyword, 6> kTypeKeywords = {{
    {"security", "security"},
    {"critical", "critical"},
    {"definition", "definition"},
    {"driver", "driver"},
    {"feature pack", "feature"},
    {"upgrade", "upgrade"},
}};
constexpr std::string_view kDefaultType = "update";

constexpr std::string_view kPriorityCritical = "critical";
constexpr std::string_view kPriorityImportant = "important";
constexpr std::string_view kPriorityLow = "low";
constexpr std::string_view kPriorityDefault = "normal";

// The fixed part of a Windows Update row.
models::Update UpdateRowTemplate() {
  models::Update u;
  u.detection_method = "windows_update";
  return u;
}

// The fixed part of a module-update row.
models::Update ModuleRowTemplate() {
  models::Update u;
  u.type = "module";
  u.priority = std::string(kPriorityDefault);
  u.manager = "psgallery";
  u.detection_method = "powershell_gallery";
  return u;
}

}  // namespace

std::vector<models::Update> ParseUpdates(std::string_view output, std::string_view manager) {
  std::vector<models::Update> rows;
  if (base::TrimSpace(output).empty()) return rows;
  for (auto& info : providers::DecodeRecords<PSUpdateInfo>(output)) {
    if (IsExcludedTitle(info.title)) continue;
    models::Update u = UpdateRowTemplate();
    // The KB number is added unless the title already holds it in the same letter case.
    // DedupeUpdates later compares this completed name, so "Update" with KB5001716 equals a row
    // titled "Update (KB5001716)".
    u.name = !info.kb.empty() && info.title.find(info.kb) == std::string::npos
                 ? fmt::format("{} ({})", info.title, info.kb)
                 : info.title;
    u.update_version = VersionFromTitle(info.title);
    // Must come before the next line, which moves the categories out.
    u.type = UpdateType(info.categories);
    u.section = std::move(info.categories);
    u.priority = NormalizeSeverity(info.severity);
    u.manager = std::string(manager);
    rows.push_back(std::move(u));
  }
  return rows;
}

std::vector<models::Update> ParseModuleUpdates(std::string_view output) {
  std::vector<models::Update> rows;
  for (auto& m : providers::DecodeRecords<PSModuleUpdate>(output)) {
    if (m.name.empty()) continue;
    models::Update u = ModuleRowTemplate();
    u.name = std::move(m.name);
    u.current_version = std::move(m.current_version);
    u.update_version = std::move(m.latest_version);
    u.section = std::move(m.repository);
    rows.push_back(std::move(u));
  }
  return rows;
}

bool IsExcludedTitle(std::string_view title) {
  std::string_view t = base::TrimSpace(title);
  // Blank titles count as excluded, so a record without a title gives no row.
  if (t.empty()) return true;
  const std::string lower = providers::LowerText(t);
  for (std::string_view phrase : kExcludedTitlePhrases) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

std::string VersionFromTitle(std::string_view title) {
  for (const RE2* re : VersionPatterns()) {
    std::string v;
    if (RE2::PartialMatch(title, *re, &v)) return v;
  }
  return std::string(kDefaultVersion);
}

std::string UpdateType(std::string_view categories) {
  const std::string lower = providers::LowerText(categories);
  for (const auto& k : kTypeKeywords) {
    if (lower.find(k.keyword) != std::string::npos) return std::string(k.label);
  }
  return std::string(kDefaultType);
}

std::string NormalizeSeverity(std::string_view severity) {
  // The whole value has to match: "CRITICAL" maps to critical, while "Moderate", "severe" and an
  // empty severity fall through to normal.
  const std::string s = providers::LowerText(severity);
  if (s == "critical") return std::string(kPriorityCritical);
  if (s == "important") return std::string(kPriorityImportant);
  if (s == "low") return std::string(kPriorityLow);
  return std::string(kPriorityDefault);
}

std::vector<models::Update> DedupeUpdates(std::vector<models::Update> rows) {
  std::vector<models::Update> out;
  out.reserve(rows.size());
  std::unordered_set<std::string> seen;
  for (auto& r : rows) {
    // The second member is false for a key already seen, so the first row of a group survives and
    // the order is kept.
    if (!seen.insert(providers::DedupeKey(r.name, r.update_version)).second) continue;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace wua
