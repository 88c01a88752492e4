/*
 * Adds up the sizes of what lies below a path. TreeSize walks depth first with a stack of open
 * directories instead of recursion, and looks up each entry relative to its directory's
 * descriptor; links count with their own size and are not followed. The stack owns the
 * directories, so every return closes them.
 */
#include "os/tree_size.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <fmt/format.h>

namespace os {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Opens the directory `name` below `parent_fd` (or `name` itself when
// parent_fd is AT_FDCWD) without following a link.
DirPtr OpenDirNoFollow(int parent_fd, const char* name) {
  int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // On success the stream takes over the descriptor, and closedir releases both.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return nullptr;
  }
  return DirPtr(d);
}

bool DotOrDotDot(const char* n) { return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')); }

}  // namespace

base::Result<std::uint64_t> TreeSize(const base::Context& ctx, const std::string& path, const TreeSizeOptions& opts) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::ErrnoError("stat " + path, errno));
  if (!S_ISDIR(st.st_mode)) return st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;

  std::vector<DirPtr> stack;
  DirPtr root = OpenDirNoFollow(AT_FDCWD, path.c_str());
  if (!root) return base::Fail(base::ErrnoError("open directory " + path, errno));
  stack.push_back(std::move(root));

  std::uint64_t total = 0;
  std::uint64_t seen = 0;
  while (!stack.empty()) {
    DIR* d = stack.back().get();
    struct dirent* e = ::readdir(d);
    if (!e) {
      // The end of this directory (a read error ends it too: what was read counts).
      stack.pop_back();
      continue;
    }
    if (DotOrDotDot(e->d_name)) continue;
    // Directories and entries that cannot be examined count too, and going over the limit fails
    // instead of giving a partial sum.
    if (++seen > opts.max_entries) return base::Failf("{}: more than {} entries", path, opts.max_entries);
    if (seen % 1024 == 0) {
      if (auto err = ctx.Err()) return base::Fail(base::Error::Wrap(*err, "measure " + path));
    }
    struct stat est;
    if (::fstatat(::dirfd(d), e->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(est.st_mode)) {
      // The root is the stack's first element: max_depth 0 measures just its direct entries, 1
      // also those of its subdirectories.
      if (static_cast<int>(stack.size()) > opts.max_depth) continue;
      if (DirPtr sub = OpenDirNoFollow(::dirfd(d), e->d_name)) stack.push_back(std::move(sub));
      continue;
    }
    if (est.st_size > 0) total += static_cast<std::uint64_t>(est.st_size);
  }
  return total;
}

}  // namespace os
