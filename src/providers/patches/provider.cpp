/*
 * Lists installed hotfixes: a PowerShell script prints the quick-fix records as JSON,
 * ParseHotfixes() decodes them one by one, and RowOf() turns each into a package row. A row needs
 * a KB number, sought in the id, then the caption, then the description; a record without one is
 * dropped. Dates are brought to YYYY-MM-DD where a known layout fits and are otherwise kept as
 * they came, trimmed. A failed script is an error, while output that is not JSON gives an empty
 * list.
 */
#include "providers/patches/provider.h"

#include <optional>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/json.h"
#include "base/strings.h"
#include "models/codec_json.h"
#include "providers/powershell.h"

namespace patches {
namespace {

// One installed hotfix as the quick-fix-engineering records give it.
struct QfeRecord {
  std::string hotfix_id, description, installed_on, installed_by, caption;
};

constexpr auto CodecFields(models::codec::Tag<QfeRecord>) {
  using models::codec::Field;
  return models::codec::Record("QfeRecord", "hotfix record", Field{"HotFixID", &QfeRecord::hotfix_id},
                               Field{"Description", &QfeRecord::description},
                               Field{"InstalledOn", &QfeRecord::installed_on},
                               Field{"InstalledBy", &QfeRecord::installed_by}, Field{"Caption", &QfeRecord::caption});
}

// The fixed part of every hotfix row.
models::Package RowTemplate() {
  models::Package p;
  p.manager = std::string(kName);
  p.status = "installed";
  p.section = "hotfix";
  return p;
}

// "KB 5034441", "kb-5034441", "kbid=5034441": the digits after a KB marker.
const RE2& CapturePattern() {
  // After "kb" comes either "id=" or any run of separators, also none, so "KB5034441" fits too.
  // The closing word boundary refuses a number of nine or more digits.
  static const RE2 re(R"((?i)\bkb(?:id=|[\s:#-]*)(\d{4,8})\b)");
  return re;
}
// A bare knowledge-base number in a text without a KB marker.
const RE2& MatchPattern() {
  // Narrower than the marked form: with no KB in front, an eight-digit date such as 20240109 does
  // not pass for a number.
  static const RE2 re(R"(\b\d{6,7}\b)");
  return re;
}
// Compiled when the package is initialised, not on the first listing.
[[maybe_unused]] const bool kPatternsReady = CapturePattern().ok() && MatchPattern().ok();

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool AllDigits(std::string_view s) {
  // Makes a bare prefix without digits no valid id in NormalizeKB().
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The number of `n` digits at `s[pos]`, or nothing.
std::optional<int> Digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

bool ValidDate(int y, int m, int d) {
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes kDays.
  if (y < 1 || m < 1 || m > 12 || d < 1 || d > kDays[m - 1]) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The table allows 29 February, and this line takes it back outside leap years: 2000 and 2024
  // are leap years, 1900 and 2023 are not.
  return !(m == 2 && d == 29 && !leap);
}

struct Date {
  int y, m, d;
};

// M/D/YYYY, month and day of one or two digits.
std::optional<Date> ParseMonthDayYear(std::string_view s) {
  auto slash1 = s.find('/');
  if (slash1 == std::string_view::npos) return std::nullopt;
  auto slash2 = s.find('/', slash1 + 1);
  if (slash2 == std::string_view::npos) return std::nullopt;
  std::string_view m = s.substr(0, slash1), d = s.substr(slash1 + 1, slash2 - slash1 - 1), y = s.substr(slash2 + 1);
  if (m.empty() || m.size() > 2 || d.empty() || d.size() > 2 || y.size() != 4) return std::nullopt;
  auto mv = Digits(m, 0, m.size()), dv = Digits(d, 0, d.size()), yv = Digits(y, 0, 4);
  if (!mv || !dv || !yv) return std::nullopt;
  return Date{*yv, *mv, *dv};
}

// YYYY-MM-DD at the start of `s`.
std::optional<Date> ParseIsoDate(std::string_view s) {
  // Looks at ten characters and ignores what follows, so each caller checks the rest:
  // ParseIsoDateTime() wants a 'T' there, NormalizeDate() a length of exactly ten.
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto y = Digits(s, 0, 4), m = Digits(s, 5, 2), d = Digits(s, 8, 2);
  if (!y || !m || !d) return std::nullopt;
  return Date{*y, *m, *d};
}

// YYYY-MM-DDTHH:MM:SS with an optional fraction and an optional zone (Z or ±HH:MM).
std::optional<Date> ParseIsoDateTime(std::string_view s) {
  auto date = ParseIsoDate(s);
  // The length test comes first because s[10], s[13] and s[16] are read after it.
  if (!date || s.size() < 19 || s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
  auto hh = Digits(s, 11, 2), mm = Digits(s, 14, 2), ss = Digits(s, 17, 2);
  // Second 60 is let through for leap seconds.
  if (!hh || !mm || !ss || *hh > 23 || *mm > 59 || *ss > 60) return std::nullopt;
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    std::size_t j = i + 1;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    if (j == i + 1) return std::nullopt;
    i = j;
  }
  std::string_view zone = s.substr(i);
  if (zone.empty() || zone == "Z") return date;
  // The offset is checked for its form alone and never shifts the date: 2024-01-09T23:30:00-05:00
  // stays 2024-01-09.
  if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' && Digits(zone, 1, 2) &&
      Digits(zone, 4, 2)) {
    return date;
  }
  return std::nullopt;
}

std::optional<Date> ParseCompactDate(std::string_view s) {
  if (s.size() != 8) return std::nullopt;
  auto y = Digits(s, 0, 4), m = Digits(s, 4, 2), d = Digits(s, 6, 2);
  if (!y || !m || !d) return std::nullopt;
  return Date{*y, *m, *d};
}

std::optional<models::Package> RowOf(const QfeRecord& r) {
  std::string kb = NormalizeKB(r.hotfix_id);
  if (kb.empty()) kb = NormalizeKB(KBFromText(r.caption));
  if (kb.empty()) kb = NormalizeKB(KBFromText(r.description));
  if (kb.empty()) return std::nullopt;
  models::Package p = RowTemplate();
  p.name = kb;
  p.version = kb;
  // Moved last, since name and version still copy from kb above.
  p.package_id = std::move(kb);
  p.install_date = NormalizeDate(r.installed_on);
  return p;
}

}  // namespace

// -InputObject keeps a single row inside an array, where piping it would give a bare object; no
// rows give a literal [] instead of empty output.
const std::string kHotfixScript = providers::ScriptPrologue() + R"PS(
$rows = @(Get-CimInstance -ClassName Win32_QuickFixEngineering | ForEach-Object {
  [pscustomobject]@{
    HotFixID = [string]$_.HotFixID
    Description = [string]$_.Description
    InstalledOn = [string]$_.InstalledOn
    InstalledBy = [string]$_.InstalledBy
    Caption = [string]$_.Caption
  }
})
if ($rows.Count -eq 0) { Write-Output '[]' } else { Write-Output (ConvertTo-Json -InputObject $rows -Compress) }
)PS";

Provider::Provider(std::shared_ptr<providers::CommandExecutor> exec) : BasicProvider(kName, std::move(exec)) {}

base::Result<std::vector<models::Package>> Provider::ListPackages(const base::Context& ctx) {
  auto run = providers::RunScript(Exec().get(), ctx, kHotfixScript);
  if (!run.ok()) return base::Fail(base::Error::Wrap(providers::ScriptError(run), "run hotfix script"));
  return ParseHotfixes(run.out);
}

std::vector<models::Package> ParseHotfixes(std::string_view output) {
  std::vector<models::Package> rows;
  std::string_view text = base::TrimSpace(output);
  if (text.empty()) return rows;
  auto doc = base::ParseJson(text);
  if (!doc) return rows;
  // One element at a time, so that an odd element costs only itself.
  auto take = [&](const base::Json& element) {
    if (!element.is_object()) return;
    // The decoder takes text, so the element is written out again; one that fails to decode is
    // skipped.
    auto rec = models::Decode<QfeRecord>(base::DumpJson(element), providers::kScriptRecordOptions);
    if (!rec) return;
    if (auto row = RowOf(*rec)) rows.push_back(std::move(*row));
  };
  if (doc->is_array()) {
    for (const auto& element : *doc) take(element);
  } else {
    take(*doc);  // a single record; null and other values give nothing
  }
  return rows;
}

// Takes only a whole id: "kb5034441" and "5034441" give the same result, while "KB 5034441" with
// its inner space gives nothing; KBFromText() is the one that copes with separators.
std::string NormalizeKB(std::string_view text) {
  std::string t = AsciiUpper(base::TrimSpace(text));
  if (t.empty()) return {};
  if (t.starts_with(kKBPrefix)) {
    return AllDigits(std::string_view(t).substr(kKBPrefix.size())) ? t : std::string();
  }
  if (AllDigits(t)) return std::string(kKBPrefix) + t;
  return {};
}

std::string KBFromText(std::string_view text) {
  if (text.empty()) return {};
  std::string digits;
  // A marked number wins even when a bare one stands earlier in the text.
  if (RE2::PartialMatch(text, CapturePattern(), &digits)) return std::string(kKBPrefix) + digits;
  re2::StringPiece match;
  if (MatchPattern().Match(text, 0, text.size(), RE2::UNANCHORED, &match, 1)) {
    return NormalizeKB(std::string_view(match.data(), match.size()));
  }
  return {};
}

std::string NormalizeDate(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return {};
  // The layouts in order; the third is the one rows carry.
  const std::optional<Date> tries[] = {ParseMonthDayYear(t), ParseIsoDateTime(t),
                                       t.size() == 10 ? ParseIsoDate(t) : std::nullopt, ParseCompactDate(t)};
  // The first layout that parses and names a real day wins: 1/9/2024 becomes 2024-01-09, while
  // 2/30/2024 fits none and is returned as trimmed text.
  for (const auto& d : tries) {
    if (d && ValidDate(d->y, d->m, d->d)) return fmt::format("{:04}-{:02}-{:02}", d->y, d->m, d->d);
  }
  return std::string(t);
}

}  // namespace patches
