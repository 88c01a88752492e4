#include "providers/winget/provider.h"

#include <cstdint>
#include <optional>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include "base/strings.h"
#include "providers/powershell.h"
#include "providers/update_error.h"

namespace winget {
namespace {

constexpr std::string_view kListCommand = "list";
constexpr std::string_view kPinCommand = "pin";
constexpr std::string_view kSourceOption = "--source";
constexpr std::string_view kAgreementSwitch = "--accept-source-agreements";
constexpr std::string_view kNameTitle = "Name";
constexpr std::string_view kIDTitle = "Id";
constexpr std::string_view kVersionTitle = "Version";
constexpr std::string_view kUnknownVersion = "Unknown";
constexpr char kRuleChar = '-';
constexpr std::size_t kNoColumn = static_cast<std::size_t>(-1);

// One character of a line: where its bytes start and the display column it starts at.
struct Glyph {
  std::size_t byte;
  std::size_t column;
};

// A line as characters with display columns: one column per code point,
// two for East Asian wide and fullwidth ones; a byte that is not UTF-8
// counts as one character of one column.
struct DisplayLine {
  std::string_view text;
  std::vector<Glyph> glyphs;
  std::size_t width = 0;

  explicit DisplayLine(std::string_view t) : text(t) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(t.data());
    const auto n = static_cast<std::int32_t>(t.size());
    std::int32_t i = 0;
    while (i < n) {
      const std::int32_t start = i;
      UChar32 c;
      U8_NEXT(s, i, n, c);
      glyphs.push_back({static_cast<std::size_t>(start), width});
      width += c >= 0 ? Width(c) : 1;
    }
  }

  static std::size_t Width(UChar32 c) {
    const auto ea = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
    return ea == U_EA_WIDE || ea == U_EA_FULLWIDTH ? 2 : 1;
  }

  // The display column of the character that starts at `byte`.
  std::size_t ColumnOf(std::size_t byte) const {
    for (const auto& g : glyphs) {
      if (g.byte >= byte) return g.column;
    }
    return width;
  }

  // The characters that start in the columns [from, to), trimmed. A wide
  // character that spans `to` belongs to the cell it starts in.
  std::string_view Cell(std::size_t from, std::size_t to) const {
    std::size_t b = text.size(), e = text.size();
    for (std::size_t k = 0; k < glyphs.size(); ++k) {
      if (glyphs[k].column < from) continue;
      if (b == text.size()) b = glyphs[k].byte;
      if (to != kNoColumn && glyphs[k].column >= to) {
        e = glyphs[k].byte;
        break;
      }
    }
    if (b >= e) return {};
    return base::TrimSpace(text.substr(b, e - b));
  }
};

// The lines of winget's output as they appear on a terminal: a line ends
// at a line feed; what a carriage return inside it overwrote (the progress
// spinner) is dropped; white space at either end is trimmed.
std::vector<std::string_view> ScreenLines(std::string_view output) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    std::string_view line = output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto cr = line.rfind('\r'); cr != std::string_view::npos) line.remove_prefix(cr + 1);
    line = base::TrimSpace(line);
    if (!line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// The byte offset of `title` as a word of its own in `line`, or npos.
std::size_t FindTitle(std::string_view line, std::string_view title, std::size_t from = 0) {
  for (std::size_t at = line.find(title, from); at != std::string_view::npos; at = line.find(title, at + 1)) {
    const bool starts = at == 0 || IsSpace(line[at - 1]);
    const std::size_t end = at + title.size();
    const bool ends = end == line.size() || IsSpace(line[end]);
    if (starts && ends) return at;
  }
  return std::string_view::npos;
}

bool IsRule(std::string_view line) { return line.find_first_not_of(kRuleChar) == std::string_view::npos; }

// The display columns of a listing header: name, identifier, version, and
// the column after the version (kNoColumn when the version is the last).
struct Columns {
  std::size_t name, id, version, next;
};

std::optional<Columns> ListingHeader(std::string_view line) {
  const std::size_t name = FindTitle(line, kNameTitle);
  if (name == std::string_view::npos) return std::nullopt;
  const std::size_t id = FindTitle(line, kIDTitle, name + kNameTitle.size());
  if (id == std::string_view::npos) return std::nullopt;
  const std::size_t version = FindTitle(line, kVersionTitle, id + kIDTitle.size());
  if (version == std::string_view::npos) return std::nullopt;
  DisplayLine d(line);
  Columns c{d.ColumnOf(name), d.ColumnOf(id), d.ColumnOf(version), kNoColumn};
  const std::size_t after = line.find_first_not_of(" \t", version + kVersionTitle.size());
  if (after != std::string_view::npos) c.next = d.ColumnOf(after);
  return c;
}

}  // namespace

Provider::Provider(std::shared_ptr<providers::CommandExecutor> exec, Options opts)
    : BasicProvider(kName, std::move(exec)), opts_(opts) {}

bool Provider::IsAvailable() {
  if (!Exec()) return false;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), opts_.probe_timeout);
  bool ok = Exec()->ExecuteCommand(ctx, std::string(kProbeProgram), {std::string(kName)}).ok();
  cancel();
  return ok;
}

base::Result<std::vector<models::Package>> Provider::ListPackages(const base::Context& ctx) {
  if (!Exec()) return base::Fail("no command executor");
  auto run = Exec()->ExecuteCommandWithOutput(
      ctx, std::string(kName),
      {std::string(kListCommand), std::string(kSourceOption), std::string(kName), std::string(kAgreementSwitch)});
  if (!run.ok()) {
    return base::Fail(base::Error::WithCause(
        fmt::format("run {} {}: {}; standard error: {}", kName, kListCommand, run.error->message(),
                    providers::TruncateMessageTo(run.err, providers::kMaxScriptErrorText)),
        *run.error));
  }
  std::vector<models::Package> rows = ParseTable(run.out);
  std::set<std::string> pinned = ListPinnedPackages(ctx);
  if (!pinned.empty()) {
    for (auto& r : rows) r.on_hold = pinned.contains(r.package_id);
  }
  return rows;
}

std::set<std::string> Provider::ListPinnedPackages(const base::Context& ctx) {
  auto run = Exec()->ExecuteCommandWithOutput(ctx, std::string(kName),
                                              {std::string(kPinCommand), std::string(kListCommand)});
  if (!run.ok()) return {};
  return ParsePinTable(run.out);
}

std::vector<models::Package> ParseTable(std::string_view output) {
  std::vector<models::Package> rows;
  std::optional<Columns> cols;
  for (std::string_view line : ScreenLines(output)) {
    if (auto header = ListingHeader(line)) {
      cols = header;
      continue;
    }
    if (!cols || IsRule(line)) continue;
    DisplayLine d(line);
    if (d.width <= cols->version) continue;
    std::string_view name = d.Cell(cols->name, cols->id);
    std::string_view id = d.Cell(cols->id, cols->version);
    std::string_view version = d.Cell(cols->version, cols->next);
    if (name.empty() || version.empty() || version == kUnknownVersion || id.starts_with(kSkippedIDPrefix)) continue;
    models::Package p;
    p.name = std::string(name);
    p.version = std::string(version);
    p.package_id = std::string(id);
    p.manager = std::string(kName);
    rows.push_back(std::move(p));
  }
  return rows;
}

std::set<std::string> ParsePinTable(std::string_view output) {
  std::set<std::string> ids;
  std::optional<std::size_t> id_col;
  for (std::string_view line : ScreenLines(output)) {
    const std::size_t name = FindTitle(line, kNameTitle);
    const std::size_t id = name == std::string_view::npos ? name : FindTitle(line, kIDTitle, name + kNameTitle.size());
    if (id != std::string_view::npos) {
      id_col = DisplayLine(line).ColumnOf(id);
      continue;
    }
    if (!id_col || IsRule(line)) continue;
    DisplayLine d(line);
    if (d.width <= *id_col) continue;
    std::string_view rest = d.Cell(*id_col, kNoColumn);
    std::string_view word = rest.substr(0, rest.find_first_of(" \t"));
    if (!word.empty()) ids.emplace(word);
  }
  return ids;
}

}  // namespace winget
