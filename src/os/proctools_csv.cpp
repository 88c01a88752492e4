// The parser of the Windows process-listing tool's CSV output. Pure text
// handling, shared by every platform so that it is tested everywhere.
#include <charconv>

#include "base/strings.h"
#include "os/proctools.h"

namespace os {

namespace {

using base::TrimSpace;

std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<ProcessEntry> ParseTaskListCsv(std::string_view output) {
  constexpr std::string_view kSeparator = "\",\"";
  std::vector<ProcessEntry> out;
  while (!output.empty()) {
    const auto nl = output.find('\n');
    std::string_view line = TrimSpace(output.substr(0, nl));
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    if (line.empty() || line.starts_with("INFO:")) continue;
    const auto sep = line.find(kSeparator);
    if (sep == std::string_view::npos) continue;  // fewer than two fields
    std::string_view image = TrimQuotes(line.substr(0, sep));
    std::string_view rest = line.substr(sep + kSeparator.size());
    std::string_view pid_text = TrimQuotes(rest.substr(0, rest.find(kSeparator)));
    std::int64_t pid = 0;
    auto [p, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    if (ec != std::errc() || p != pid_text.data() + pid_text.size() || pid_text.empty()) continue;
    out.push_back(ProcessEntry{std::string(image), pid});
  }
  return out;
}

}  // namespace os
