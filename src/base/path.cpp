/*
 * Purely lexical work on slash-separated paths: nothing here asks the file system, so ".." is
 * resolved from the text alone. JoinPath and Dir first build or cut a string and then pass it
 * through CleanPath, while Base only slices its argument.
 */
#include "base/path.h"

#include <vector>

namespace base {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t dotdot = 0;  // leading ".." elements that cannot be resolved
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    std::string_view el = path.substr(i, j - i);
    i = j;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // The first `dotdot` entries are kept ".." elements and must not be popped: "a/../../b" pops
      // "a", keeps the second ".." and gives "../b".
      if (out.size() > dotdot) {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(el);
        ++dotdot;
      }
      continue;
    }
    out.push_back(el);
  }
  std::string r = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) r += '/';
    r += out[k];
  }
  if (r.empty()) return ".";
  return r;
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  if (!any) return "";
  return CleanPath(joined);
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  auto pos = path.rfind('/');
  if (pos != std::string_view::npos) path.remove_prefix(pos + 1);
  return std::string(path);
}

std::string Dir(std::string_view path) {
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return ".";
  // The slash stays in the cut so that "/a" gives "/"; an empty cut would clean to ".".
  return CleanPath(path.substr(0, pos + 1));
}

}  // namespace base
