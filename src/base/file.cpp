/*
 * Builds the names of temporary files and finds leftovers by taking such names apart again. The
 * cleanup recovers the target name from each directory entry and removes the entry only if that
 * target matches a requested name, so the format built and the format parsed must change together.
 */
#include "base/file.h"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/path.h"

namespace base {

namespace {

constexpr std::string_view kTempMark = ".tmp";
constexpr std::size_t kTempDigits = 16;

// `name` matches `pattern`, where one '*' stands for any text.
bool NameMatches(std::string_view pattern, std::string_view name) {
  const auto star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == name;
  const std::string_view head = pattern.substr(0, star), tail = pattern.substr(star + 1);
  // The length test stops head and tail from sharing characters: "ab*bc" must not match "abc".
  return name.size() >= head.size() + tail.size() && name.starts_with(head) && name.ends_with(tail);
}

// The file name a temporary name of WriteFileAtomic stands for, or nothing.
std::optional<std::string_view> TempFileTarget(std::string_view temp) {
  // At least a dot, one name character, the mark and the digits: 1 + 1 + 4 + 16 = 22. So
  // ".a.pid.tmp00000000000000ff" yields "a.pid".
  if (temp.size() < 1 + 1 + kTempMark.size() + kTempDigits || temp[0] != '.') return std::nullopt;
  const std::string_view digits = temp.substr(temp.size() - kTempDigits);
  for (char c : digits) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  std::string_view rest = temp.substr(1, temp.size() - 1 - kTempDigits);
  if (!rest.ends_with(kTempMark)) return std::nullopt;
  rest.remove_suffix(kTempMark.size());
  if (rest.empty()) return std::nullopt;
  return rest;
}

}  // namespace

std::string TempFileName(std::string_view name, std::uint64_t nonce) {
  return fmt::format(".{}{}{:016x}", name, kTempMark, nonce);
}

std::vector<std::string> RemoveStaleTempFiles(const std::string& dir, const std::vector<std::string>& names) {
  namespace fs = std::filesystem;
  std::vector<std::string> removed;
  std::error_code ec;
  // A directory that cannot be opened gives an empty result; an error while advancing ends the
  // scan with what was removed so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    auto target = TempFileTarget(file);
    if (!target) continue;
    bool ours = false;
    for (const auto& n : names) ours = ours || NameMatches(n, *target);
    std::error_code sec;
    // symlink_status does not follow links, so a link to a plain file is kept.
    if (!ours || !fs::is_regular_file(it->symlink_status(sec)) || sec) continue;
    if (fs::remove(it->path(), sec) && !sec) removed.push_back(it->path().string());
  }
  return removed;
}

}  // namespace base
