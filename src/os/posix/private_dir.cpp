/*
 * Creates directories and checks that nobody but this user or root owns them or may write to them.
 * Both Prepare functions go through OpenDir, which fills the caller's `st` from the open
 * descriptor, and then judge owner and write bits. They differ on write access for group or
 * others: one refuses it, the other takes it away where it can.
 */
#include "os/private_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"

namespace os {

namespace {

// Creates `dir` when missing and opens it without following a link.
base::Result<base::UniqueFd> OpenDir(const std::string& dir, unsigned mode, struct stat& st) {
  if (auto s = base::MakeDirs(dir, static_cast<mode_t>(mode)); !s) return base::FailWrap(s.error(), "create {}", dir);
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return base::FailWrap(base::ErrnoError("open", errno), "{}", dir);
  if (::fstat(fd.get(), &st) != 0) return base::FailWrap(base::ErrnoError("stat", errno), "{}", dir);
  return fd;
}

// Root is accepted as owner because it can change the directory whatever the mode says.
bool OwnedBySelfOrRoot(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;

}  // namespace

base::Status PreparePrivateDir(const std::string& dir, unsigned mode) {
  struct stat st;
  auto fd = OpenDir(dir, mode, st);
  if (!fd) return base::Fail(fd.error());
  if (!OwnedBySelfOrRoot(st)) return base::Failf("{}: owned by another user", dir);
  if ((st.st_mode & kOthersWrite) != 0) return base::Failf("{}: writable by other users", dir);
  return base::Ok();
}

// The result is true when write bits were removed and false when nothing had to change. Other mode
// bits stay: 0775 becomes 0755, and 01777 becomes 01755 with the sticky bit kept.
base::Result<bool> PrepareOwnerWritableDir(const std::string& dir, unsigned mode) {
  struct stat st;
  auto fd = OpenDir(dir, mode, st);
  if (!fd) return base::Fail(fd.error());
  if (!OwnedBySelfOrRoot(st)) return base::Failf("{}: owned by another user", dir);
  if ((st.st_mode & kOthersWrite) == 0) return false;
  // Reached with a root-owned directory while running as another user, who may not change its
  // mode.
  if (st.st_uid != ::geteuid()) return base::Failf("{}: writable by other users", dir);
  // The descriptor names the directory that was checked, so the repair
  // cannot land on something put in its place since.
  if (::fchmod(fd->get(), st.st_mode & 07777 & ~kOthersWrite) != 0) {
    return base::FailWrap(base::ErrnoError("chmod", errno), "{}", dir);
  }
  return true;
}

// lstat judges a link itself, so a link is never accepted, even to a file that would pass. A path
// that cannot be examined gives false too.
bool IsOwnerWritableFile(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && OwnedBySelfOrRoot(st) && (st.st_mode & kOthersWrite) == 0;
}

}  // namespace os
